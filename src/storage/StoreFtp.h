// CStoreFtp: the storage back-end of an FTP server. Uploads are CStoreCurl's;
// deleting, renaming and cleaning up are FTP commands that libcurl sends
// after a transfer that carries no data.
#pragma once

#include <string>
#include <vector>

#include "storage/StoreCurl.h"

// The chunk-begin function of the clean-up listing: collects each matching
// name and skips its download.
long FtpFileNameCollector(const void* fileInfo, void* names, int remaining);

class CStoreFtp : public CStoreCurl {
 public:
  CStoreFtp(const std::string& logName, const std::string& host, const std::string& user,
            const std::string& password, const std::string& localAddress, int port);
  ~CStoreFtp() override;

  int Delete(const std::string& name) override;
  int Rename(const std::string& from, const std::string& to) override;
  bool TryClean(const std::string& pattern) override;
  bool UsesForwardSlash() override;
  CURLcode SetCurlOptions(CURL* easy) override;
  void OnConnected(CURL* probe) override;

  // The login directory that the server reported at the last successful connect.
  std::string entryPath;

 private:
  // Commands run in the directory of the transfer's file, so their names must
  // not be relative to the login directory.
  std::string Absolute(const std::string& name) const;
  // Runs one transfer without data to `path` that ends with the given
  // commands (a '*' in front lets a command fail without failing the
  // transfer); a failure is logged as the operation `what` on `name`.
  int RunCommands(const char* what, const std::string& name, const std::string& path,
                  const std::vector<std::string>& lines);
};
