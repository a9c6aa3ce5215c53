// The text utilities: percent-encoding for output URLs, UTF-8 to wide text, the
// UTF-8 clean-up of texts built from outside input, and the error texts.
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mux/StreamerMux.h"

namespace {

using namespace std::string_literals;

// The characters that stay in user names and passwords of output URLs.
constexpr const char* kUserInfo = "-._~!$&'()*+,;=:";

TEST(UrlEncode, KeepsLettersDigitsAndTheAllowedSet) {
  struct Case {
    std::string text;
    const char* allowed;
    const char* encoded;
  };
  const Case cases[] = {
      {"Ab09", "", "Ab09"},
      {"a b/c", kUserInfo, "a%20b%2Fc"},
      {"p@ss:w", kUserInfo, "p%40ss:w"},
      {"\xC3\xA9", kUserInfo, "%C3%A9"},  // e acute: no byte of 0x80 or above is a letter
      {"\x80\xFF\x7F", kUserInfo, "%80%FF%7F"},
      {"a\0b"s, kUserInfo, "a%00b"},  // the stored length counts, a zero byte too
      {"", kUserInfo, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Url_Encode(c.text, c.allowed), c.encoded) << c.text;
}

TEST(UrlEncode, QueryValues) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"a/b?c:d@e", "a/b?c:d@e"},  // the query keeps "/", "?", ":" and "@"
      {"x&y+z", "x%26y%2Bz"},      // the option reader ends a value at "&" and reads "+" as a blank
      {"two words", "two%20words"}, {"caf\xC3\xA9", "caf%C3%A9"}, {"100%", "100%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlQueryEncode(c.text), c.encoded) << c.text;
}

TEST(Utf8ToWide, ValidAndInvalidSequences) {
  struct Case {
    const char* what;
    std::string text;
    std::wstring wide;
  };
  const Case cases[] = {
      {"empty", "", L""},
      {"ascii", "abc", L"abc"},
      {"two bytes", "\xC3\xA9", L"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
      {"four bytes", "\xF0\x9F\x8E\xB5", L"\U0001F3B5"},
      {"zero byte inside", "a\0b"s, L"a\0b"s},
      {"stray byte",
       "a\xFF"
       "b",
       L"a\uFFFDb"},
      {"continuation alone", "\x80", L"\uFFFD"},
      {"cut at the end", "a\xE2\x82", L"a\uFFFD"},
      {"cut before ascii", "\xC3(", L"\uFFFD("},
      {"overlong", "\xC0\xAF", L"\uFFFD"},
      {"surrogate", "\xED\xA0\x80", L"\uFFFD"},
      {"above the range", "\xF4\x90\x80\x80", L"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToWide(c.text), c.wide) << c.what;
}

TEST(Utf8Sanitize, ReplacesInvalidSequencesOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::string clean;
  };
  const Case cases[] = {
      {"ascii", "radio.example", "radio.example"},
      {"valid utf-8", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {"a replacement character stays one", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"latin-1 host name", "m\xFCnchen.example", "m\xEF\xBF\xBDnchen.example"},
      {"cut at the end", "x\xE2\x82", "x\xEF\xBF\xBD"},
      {"cut before ascii", "\xC3(", "\xEF\xBF\xBD("},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"zero byte inside", "a\0b"s, "a\0b"s},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8_Sanitize(c.text), c.clean) << c.what;
}

TEST(ErrorText, SystemTextWithoutLineEnd) {
  EXPECT_EQ(Win32_ErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
  errno = ETIMEDOUT;
  EXPECT_EQ(Win32_ErrorText(0), std::strerror(ETIMEDOUT));
  const std::string unknown = Win32_ErrorText(123456);
  EXPECT_EQ(unknown.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
