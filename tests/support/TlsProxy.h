// A TLS front for a plain TCP server on loopback: socat accepts TLS connections
// with a certificate of the test's own (one process each, as a source client
// may try more than one) and forwards the plain bytes to the back-end port.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "Subprocess.h"
#include "TempDir.h"

// What the server certificate of a TestCertificates set is.
enum class ServerCertificate {
  kSignedForLoopback,   // signed by the set's CA, for the IP address 127.0.0.1
  kSignedForOtherName,  // signed by the set's CA, for the DNS name other.example
  kSelfSigned,          // for 127.0.0.1, signed by itself (the CA file does not hold it)
  kExpired,             // signed by the set's CA, for 127.0.0.1, expired yesterday
};

// A certificate authority and a server certificate, made with the openssl
// program in a folder of their own.
class TestCertificates {
 public:
  explicit TestCertificates(ServerCertificate kind = ServerCertificate::kSignedForLoopback) {
    const bool otherName = kind == ServerCertificate::kSignedForOtherName;
    const std::string name = otherName ? "other.example" : "127.0.0.1";
    const std::string alternative =
        otherName ? "subjectAltName=DNS:other.example" : "subjectAltName=IP:127.0.0.1";
    std::ofstream(dir_.File("ext.cnf")) << alternative << "\n";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                            "-nodes"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.begin() + 2, ecKey.begin(), ecKey.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    std::vector<std::vector<std::string>> steps = {
        with({"openssl", "req", "-x509"}, {"-keyout", dir_.File("ca.key"), "-out", CaFile(), "-days", "2",
                                           "-subj", "/CN=Ventrix Test CA"}),
    };
    if (kind == ServerCertificate::kSelfSigned) {
      steps.push_back(
          with({"openssl", "req", "-x509"}, {"-keyout", KeyFile(), "-out", CertFile(), "-days", "2", "-subj",
                                             "/CN=" + name, "-addext", alternative}));
    } else {
      steps.push_back(with({"openssl", "req"},
                           {"-keyout", KeyFile(), "-out", dir_.File("server.csr"), "-subj", "/CN=" + name}));
      steps.push_back({"openssl", "x509", "-req", "-in", dir_.File("server.csr"), "-CA", CaFile(), "-CAkey",
                       dir_.File("ca.key"), "-CAcreateserial", "-out", CertFile(), "-days",
                       kind == ServerCertificate::kExpired ? "-1" : "2", "-extfile", dir_.File("ext.cnf")});
    }
    for (const auto& argv : steps) {
      const ProcessResult r = RunProcess(argv, 30);
      if (!r.Ok()) {
        error_ = r.Describe();
        return;
      }
    }
  }
  // Empty when every file was made.
  const std::string& Error() const { return error_; }
  std::string CaFile() const { return dir_.File("ca.pem"); }
  std::string CertFile() const { return dir_.File("server.pem"); }
  std::string KeyFile() const { return dir_.File("server.key"); }
  std::string Folder() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::string error_;
};

class TlsProxy {
 public:
  TlsProxy(const TestCertificates& certificates, uint16_t port, uint16_t backendPort)
      : log_(certificates.Folder() + "/socat-" + std::to_string(port) + ".log") {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"socat",
                                 "OPENSSL-LISTEN:" + std::to_string(port) +
                                     ",bind=127.0.0.1,reuseaddr,cert=" + certificates.CertFile() +
                                     ",key=" + certificates.KeyFile() + ",verify=0,fork",
                                 "TCP:127.0.0.1:" + std::to_string(backendPort)},
        log_);
  }

 private:
  std::string log_;
  std::unique_ptr<ServerProcess> server_;
};
