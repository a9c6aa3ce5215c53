// A TLS front for a plain TCP server on loopback: a certificate authority of
// the test's own signs a certificate for 127.0.0.1, and socat accepts one TLS
// connection with it and forwards the plain bytes to the back-end port.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "ServerProcess.h"
#include "Subprocess.h"
#include "TempDir.h"

// A certificate authority and a server certificate it signed, made with the
// openssl program in a folder of their own.
class TestCertificates {
 public:
  TestCertificates() {
    std::ofstream(dir_.File("ext.cnf")) << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_.File("ca.key"), "-out", CaFile(), "-days", "2", "-subj", "/CN=Ventrix Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         KeyFile(), "-out", dir_.File("server.csr"), "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir_.File("server.csr"), "-CA", CaFile(), "-CAkey",
         dir_.File("ca.key"), "-CAcreateserial", "-out", CertFile(), "-days", "2", "-extfile",
         dir_.File("ext.cnf")},
    };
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
                                     ",key=" + certificates.KeyFile() + ",verify=0",
                                 "TCP:127.0.0.1:" + std::to_string(backendPort)},
        log_);
  }

 private:
  std::string log_;
  std::unique_ptr<ServerProcess> server_;
};
