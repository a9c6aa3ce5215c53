// CStoreSftp: the storage back-end of an SFTP server, through libssh in
// blocking mode. It pins the server's key by its SHA-1 hash, logs on with a
// private key (text, file, or the ones libssh finds) and falls back to the
// password, and deletes a rename target first where the server can not replace it.
// Every request waits at most 3 s for the server: once one has found no
// answer in time (or the host's check has ended it), the connection is given
// up and every operation fails at once until the next Connect.
#pragma once

#include <libssh/callbacks.h>

#include <memory>
#include <string>

#include "storage/SshHandles.h"
#include "storeprotocol/Storeprotocol.h"

// One open file on the server, closed with the handle.
class SftpStoreHandle : public StoreHandle {
 public:
  explicit SftpStoreHandle(sftp_file f) : file(f) {}
  SftpFilePtr file;
};

class CStoreSftp : public CStoreprotocol {
 public:
  // Each wait for the server ends after this long.
  static constexpr long kTimeoutSeconds = 3;

  CStoreSftp(const std::string& logName, const std::string& host, const std::string& user,
             const std::string& password, const std::string& localAddress, int port,
             const std::string& privateKeyText, const std::string& privateKeyFile,
             const std::string& expectedServerKey);
  ~CStoreSftp() override;

  bool Connect(const std::string& directory, std::string& error) override;
  bool Disconnect() override;
  int Open(const std::string& name) override;
  int Write(const std::string& name, const uint8_t* bytes, int length) override;
  int Close(const std::string& name) override;
  int Delete(const std::string& name) override;
  int Rename(const std::string& from, const std::string& to) override;
  bool TryClean(const std::string& pattern) override;
  void FreeHandle(std::unique_ptr<StoreHandle> handle) override;
  std::string ServerKey() const override;

  static bool StaticInit();
  static void StaticExit();

  // One step of Connect: fills the server key text and compares it with the pinned one.
  bool CheckServerKey(std::string& error);

  // A negated errno value for an SFTP status (0 for SSH_FX_OK).
  static int SftpStatusToErrno(int status);

  std::string host;
  std::string user;
  std::string password;  // also the pass phrase of the private key
  std::string localAddress;
  int port;
  std::string privateKeyText;
  std::string privateKeyFile;
  std::string expectedServerKey;  // empty accepts any server key
  SshSessionPtr ssh;
  SftpSessionPtr sftp;
  bool atomicRename = false;
  ssh_callbacks_struct callbacks{};
  // The hash text of the last server key seen: lower-case hex pairs joined by ':'.
  std::string serverKeyText;

 private:
  class WaitTimer;
  class WaitScope;

  bool ConnectSession();
  bool Authenticate(std::string& error);
  void DecideRenameMode();
  // Runs one libssh call that may wait for the server, with the wait bounded.
  template <typename Call>
  auto Bounded(Call call);
  // Failed, with the session's error text and FailureResult().
  int RequestFailed(const char* operation, const std::string& name);
  // The result of a failed request, from the SFTP status it left.
  int FailureResult() const;
  // Why the last call failed: the reason the connection was given up, else the session's error.
  std::string ErrorText() const;

  // Shuts the session's socket down; libssh fails the session at its next poll.
  void CutConnection() override;

  // In the session's poll set from the connect on; goes before the session.
  std::unique_ptr<WaitTimer> waitTimer;
  int waitDepth = 0;
};
