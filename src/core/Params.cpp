/*
 * Splits a semicolon-separated text of key=value items into the params map and answers lookups
 * from it, as text or as an int, with the caller's default for a missing key.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/Streamer.h"

void CStreamer::SetParams(const std::string& text) {
  paramText = text;
  params.clear();
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(begin, end - begin);
    // The first '=' alone splits, so "a=b=c" stores "b=c" under "a"; a repeated key keeps its last
    // value.
    auto eq = item.find('=');
    if (eq == std::string::npos)
      params[item] = std::string();
    else
      params[item.substr(0, eq)] = item.substr(eq + 1);
    begin = end + 1;
  }
}

std::string CStreamer::GetParam(const std::string& key, const std::string& defaultValue) const {
  auto it = params.find(key);
  return it == params.end() ? defaultValue : it->second;
}

int CStreamer::GetParamInt(const std::string& key, int defaultValue) const {
  auto it = params.find(key);
  if (it == params.end()) return defaultValue;
  // Text that is no number answers the default; a number out of range is clamped.
  const char* begin = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  // Parsing stops after the leading number: "12ms" gives 12, while an empty value gives the
  // default.
  long value = std::strtol(begin, &end, 10);
  if (end == begin) return defaultValue;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
