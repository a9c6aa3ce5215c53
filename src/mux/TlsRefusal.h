// The status text of a connect whose TLS peer was refused for its certificate:
// it says why (not trusted, expired, issued for another name) and for which host.
#pragma once

#include <string>

// The host an output URL connects to ("rtmps://h:443/app" gives "h").
std::string UrlHost(const std::string& url);

// `verifyResult` is the X.509 verification code the TLS layer reported,
// `certificatePem` the refused certificate (null or empty when unknown).
std::string TlsRefusalText(const std::string& host, long verifyResult, const char* certificatePem);

struct AVDictionary;
// The text of a refused certificate that the media library's TLS layer left in
// the options of a failed open of `url`; empty when it left none.
std::string TlsRefusalFromOptions(const std::string& url, const AVDictionary* options);
