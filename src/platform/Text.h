// Text, error and clock helpers that stand in for the target system's own calls.
#pragma once

#include <cstdint>
#include <string>

// The system's description of an error code (errno here); 0 takes the current errno.
std::string Win32_ErrorText(int code);

// Percent-encodes every byte that is not an ASCII letter or digit and not in `allowed`.
std::string Url_Encode(const std::string& text, const std::string& allowed);

// UTF-8 to wide text (UTF-32 here); invalid sequences become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

// `text` as valid UTF-8: each invalid sequence becomes U+FFFD, valid text is kept as is.
std::string Utf8_Sanitize(const std::string& text);

// Appends the UTF-8 form of `text` to `out`.
void WideToUtf8Append(const std::wstring& text, std::string& out);

// Calling thread's id, 32 bits.
uint32_t CurrentThreadId();

// Wall clock as seconds since 1970 and microseconds within the second.
void CurrentUnixTime(int64_t& seconds, int32_t& micros);
