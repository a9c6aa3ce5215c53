/*
 * Converts text between UTF-8 and wide characters, percent-encodes it, and wraps a few system
 * calls for errors, thread id and time. Both UTF-8 readers step through their input with one
 * shared decoder, which moves the index by at least one byte per call, so malformed input cannot
 * stall them. The functions share no state.
 */
#include "platform/Text.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

std::string Win32_ErrorText(int code) {
  if (code == 0) code = errno;
  char buffer[256];
  buffer[0] = '\0';
  // The GNU form may answer a static text instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (!text) return {};
  std::string result(text);
  // Cuts at the first carriage return, so a trailing CR LF goes as a whole.
  auto cr = result.find('\r');
  if (cr != std::string::npos) result.resize(cr);
  return result;
}

std::string Url_Encode(const std::string& text, const std::string& allowed) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A zero byte is encoded even if `allowed` contains one. A space not in `allowed` becomes %20.
    if (alnum || (c != 0 && allowed.find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; answers U+FFFD for a malformed one and
// advances i past the bytes it consumed.
char32_t DecodeOne(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra;
  char32_t cp;
  // Smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= s.size() || (byte(j) & 0xC0) != 0x80) {
      // Stops on the offending byte without consuming it, so E2 41 gives U+FFFD and then "A".
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(j) & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(DecodeOne(text, i));
  return out;
}

std::string Utf8_Sanitize(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = DecodeOne(text, i);
    // Malformed input can grow: a lone FF byte becomes three bytes, beyond the reserved size.
    if (cp == 0xFFFD && !(i - start == 3 && text.compare(start, 3, "\xEF\xBF\xBD") == 0))
      out += "\xEF\xBF\xBD";
    else
      out.append(text, start, i - start);
  }
  return out;
}

void WideToUtf8Append(const std::wstring& text, std::string& out) {
  for (wchar_t w : text) {
    auto cp = static_cast<char32_t>(w);
    // Surrogates and values above U+10FFFF have no valid UTF-8 form. A negative wchar_t also lands
    // here, as the cast makes it huge.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC takes this branch and gives E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void CurrentUnixTime(int64_t& seconds, int32_t& micros) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  // Division drops the remainder, so the result stays within 0 to 999999.
  micros = static_cast<int32_t>(ts.tv_nsec / 1000);
}
