#include <algorithm>
#include <cstdio>

#include "mux/StreamerMux.h"
#include "platform/Text.h"

namespace {

constexpr const char* kUserInfoChars = "-._~!$&'()*+,;=:";
// A ":" in the user name would end it: URL readers take the first ":" of the
// user information as the start of the password.
constexpr const char* kUserNameChars = "-._~!$&'()*+,;=";
// "&" and "+" are encoded in the query: the media library's option reader
// ends a value at "&" and reads "+" as a blank.
constexpr const char* kQueryChars = "-._~!$'()*,;=:@/?";

// Mode 2 forces the part in, mode 0 follows the capability bit, and other modes leave it out.
bool Wanted(int mode, uint64_t capabilities, uint64_t bit) {
  return mode == 2 || (mode == 0 && (capabilities & bit));
}

// The host part of the host text (up to its first "/") in URL form: a bare
// IPv6 literal such as ::1 goes in brackets, or its colons would read as a port.
std::string UrlHost(const std::string& hostPart) {
  const bool bareIpv6 = hostPart.find(':') != hostPart.rfind(':') && hostPart.front() != '[';
  return bareIpv6 ? "[" + hostPart + "]" : hostPart;
}

}  // namespace

void CStreamer_mux::BuildUrl(bool alwaysPort, int pathMode, int credentialMode) {
  const uint64_t caps = GetCapabilityFlags();
  std::string url = urlScheme + "://";
  if (Wanted(credentialMode, caps, CAP_USER) && !user.empty()) {
    url += Url_Encode(user, kUserNameChars);
    if ((caps & CAP_PASSWORD) && !password.empty()) url += ":" + Url_Encode(password, kUserInfoChars);
    url += "@";
  }
  const size_t slash = std::min(host.find('/'), host.size());
  url += UrlHost(host.substr(0, slash));
  if (portGiven != 0 || alwaysPort) url += ":" + std::to_string(port);
  url += host.substr(slash);
  if (Wanted(pathMode, caps, CAP_MOUNT) && !mount.empty()) {
    if (mount.front() == '/')
      url += mount;
    else if (!host.empty() && host.back() == '/')
      url += mount;
    else
      url += "/" + mount;
  }
  const AVDictionaryEntry* e = nullptr;
  char separator = '?';
  while ((e = av_dict_iterate(urlOptions.get(), e))) {
    url += separator;
    url += UrlQueryEncode(e->key) + "=" + UrlQueryEncode(e->value);
    separator = '&';
  }
  outputUrl = std::move(url);
}

std::string CStreamer_mux::PeerText() const {
  return UrlHost(host.substr(0, host.find('/'))) + ":" + std::to_string(port);
}

std::string UrlQueryEncode(const std::string& text) { return Url_Encode(text, kQueryChars); }

void CStreamer_mux::SetTtlOption(const char* name) {
  // A ttl of 0 means unset and picks 16 for multicast, 128 otherwise.
  int value = ttl != 0 ? ttl : (IsMulticast(host) ? 16 : 128);
  urlOptions.Set(name, value);
}

void CStreamer_mux::SetMulticastOptions(const char* ttlOptionName) {
  if (!IsMulticast(host)) return;
  SetTtlOption(ttlOptionName);
  urlOptions.Set("mcastjoin", 1LL);
}

bool IsMulticast(const std::string& host) {
  if (host.empty()) return false;
  unsigned a, b, c, d;
  // Host names fail to yield four numbers and count as unicast; text after the fourth number is
  // ignored.
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  unsigned first = a & 0xFF;
  return first >= 224 && first <= 239;
}
