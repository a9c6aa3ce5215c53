// CStoreFile: the storage back-end of a local or network folder. Every file
// operation but Close runs inside a logon scope of the stream's account.
#pragma once

#include <string>

#include "storage/Impersonation.h"
#include "storeprotocol/Storeprotocol.h"

// One open file: its descriptor (-1 is none), closed with the handle.
class FileStoreHandle : public StoreHandle {
 public:
  explicit FileStoreHandle(int descriptor) : fd(descriptor) {}
  ~FileStoreHandle() override;
  int fd;
};

class CStoreFile : public CStoreprotocol {
 public:
  CStoreFile(const std::string& logName, const std::string& user, const std::string& password,
             LogonApi& logonApi = PlatformLogonApi());
  ~CStoreFile() override;

  // Connect logs the account on; the folder is not looked at.
  bool Connect(const std::string& directory, std::string& error) override;
  bool Disconnect() override;
  // Under the account's logon scope.
  int Open(const std::string& name) override;
  int Write(const std::string& name, const uint8_t* bytes, int length) override;
  int Delete(const std::string& name) override;
  int Rename(const std::string& from, const std::string& to) override;
  bool TryClean(const std::string& pattern) override;
  // Outside it: closing a descriptor needs no rights.
  int Close(const std::string& name) override;
  void FreeHandle(std::unique_ptr<StoreHandle> handle) override;
  bool UsesForwardSlash() override;

  std::string user;
  std::string password;
  // Cleared for good once the destination refuses a replacing move.
  bool atomicReplace = true;
  CImpersonation logon;

 protected:
  // The file-system layer's replacing move: 0, or the errno value of the failure.
  virtual int ReplacingMove(const std::string& from, const std::string& to);
};
