/*
 * Turns an X.509 verification failure into one readable sentence. TlsRefusalFromOptions takes the
 * code and the PEM certificate from the options of a failed open and passes them, with the host
 * cut from the URL, to TlsRefusalText, which can also be called directly. The certificate is
 * parsed only for a name mismatch, to list the names it was issued for.
 */
#include "mux/TlsRefusal.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr const char* kCertificateOf = "TLS certificate of ";
constexpr const char* kNotTrusted = " is not trusted (";
constexpr const char* kExpired = " has expired";
constexpr const char* kIssuedFor = "TLS certificate is for ";
constexpr const char* kNotFor = ", not for ";
constexpr const char* kNoName = "no name";
constexpr const char* kNameSeparator = ", ";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::unique_ptr<X509, X509Free> ParsePem(const char* pem) {
  if (!pem || !*pem) return nullptr;
  // Length -1 makes OpenSSL measure the text up to its NUL. The BIO reads the caller's memory
  // without copying it, so pem must outlive the BIO. Text without a readable certificate ends in a
  // null result.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string AddressText(const ASN1_OCTET_STRING* ip) {
  char text[INET6_ADDRSTRLEN] = "";
  // The certificate holds the raw address in network byte order, as inet_ntop wants it, so the
  // length alone tells the family. Another length gives an empty text, which AddName skips.
  const int length = ASN1_STRING_length(ip);
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
  if (!family || !inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text)) return {};
  return text;
}

void AddName(std::string& names, const std::string& name) {
  if (name.empty()) return;
  if (!names.empty()) names += kNameSeparator;
  names += name;
}

// The names a peer name is checked against: the DNS names and IP addresses of
// the subject alternative names, or the subject's common name without those.
std::string CertificateNames(X509* certificate) {
  std::string names;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alternatives(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  // Without the extension the list is null and the loop is skipped. Other name types, such as
  // e-mail addresses, are passed over.
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      AddName(names, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      AddName(names, AddressText(name->d.iPAddress));
    }
  }
  if (names.empty()) {
    char common[256] = "";
    // The call returns -1 when there is no common name, and it cuts a longer one to 255 bytes.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common, sizeof common) >
        0)
      names = common;
  }
  return names.empty() ? kNoName : names;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  char host[1024] = "";
  int port = 0;
  // The port is split off, and an IPv6 host loses its brackets.
  av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, url.c_str());
  return host;
}

std::string TlsRefusalFromOptions(const std::string& url, const AVDictionary* options) {
  const AVDictionaryEntry* result = av_dict_get(options, "tls_verify_result", nullptr, 0);
  if (!result) return {};
  const AVDictionaryEntry* certificate = av_dict_get(options, "tls_peer_certificate", nullptr, 0);
  return TlsRefusalText(UrlHost(url), std::strtol(result->value, nullptr, 10),
                        certificate ? certificate->value : nullptr);
}

std::string TlsRefusalText(const std::string& host, long verifyResult, const char* certificatePem) {
  if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH || verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // A missing or unreadable certificate still gives a sentence: for host h it reads "TLS
    // certificate is for no name, not for h".
    const auto certificate = ParsePem(certificatePem);
    return kIssuedFor + (certificate ? CertificateNames(certificate.get()) : std::string(kNoName)) + kNotFor +
           host;
  }
  if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED) return kCertificateOf + host + kExpired;
  // kNotTrusted opens the parenthesis that is closed here after OpenSSL's own reason.
  return kCertificateOf + host + kNotTrusted + X509_verify_cert_error_string(verifyResult) + ")";
}
