#include "storage/StoreSftp.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "log/Log.h"

namespace {

constexpr long kTimeoutSeconds = 3;
constexpr int kLogVerbosity = SSH_LOG_WARNING;
constexpr const char* kPosixRename = "posix-rename@openssh.com";
// libssh's sftp_rename asks for an overwrite only from SFTP version 4 on and
// never sends the POSIX-rename extension, so an SFTP 3 server that offers the
// extension (OpenSSH) still refuses to rename onto an existing file.
constexpr bool kRenameUsesPosixExtension = false;
// libssh sends a write as one request whatever its size, and servers drop the
// connection on requests above their limit (OpenSSH: 256 KiB). Every server
// takes requests of this size.
constexpr size_t kWriteChunk = 32768;

constexpr const char* kConnectFailed = "SFTP connect failed: ";
constexpr const char* kNoServerKey = "SFTP no public key from server: ";
constexpr const char* kBadServerKey = "SFTP bad public key from server: ";
constexpr const char* kKeyChanged = "SFTP server public key has changed: ";
constexpr const char* kKeyChangedEnd = ", connection refused unless you erase the current public key";
constexpr const char* kKeyFileUnreadable = "SFTP private key file can not be read: ";
constexpr const char* kKeyError = "SFTP private key error";
constexpr const char* kKeyAuthError = "SFTP private key authentification: ";
constexpr const char* kKeyDenied =
    "SFTP The server doesn't accept that public key as an authentication token: ";
constexpr const char* kPartial =
    "SFTP You've been partially authenticated, you still have to use another method: ";
constexpr const char* kAuthFailed = "SFTP auth failed: ";
constexpr const char* kSftpNewFailed = "SFTP sftp_new failed: ";
constexpr const char* kSftpInitFailed = "SFTP sftp_init failed: ";

std::mutex staticMutex;
bool started = false;

// libssh's session log function, handed on to the module's bridge.
void SessionLog(ssh_session session, int priority, const char* message, void* user) {
  SshSessionLogCallback(session, priority, message, user);
}

// libssh logs through one process-wide function. Without one of ours, the
// first session that installs a log function becomes it, with that session
// as its data, and every later line goes to that session even after it was
// freed. So the process-wide function is ours, and it names the back-end
// whose call is running on this thread: each back-end is driven by one thread.
thread_local const std::string* runningLogName = nullptr;

void ProcessLog(int priority, const char*, const char* message, void*) {
  SshSessionLogCallback(nullptr, priority, message, const_cast<std::string*>(runningLogName));
}

class LogNameScope {
 public:
  explicit LogNameScope(const std::string& name) : previous_(runningLogName) { runningLogName = &name; }
  LogNameScope(const LogNameScope&) = delete;
  LogNameScope& operator=(const LogNameScope&) = delete;
  ~LogNameScope() { runningLogName = previous_; }

 private:
  const std::string* previous_;
};

}  // namespace

CStoreSftp::CStoreSftp(const std::string& name, const std::string& server, const std::string& account,
                       const std::string& secret, const std::string& bindAddress, int serverPort,
                       const std::string& keyText, const std::string& keyFile, const std::string& pinnedKey)
    : CStoreprotocol(name),
      host(server),
      user(account),
      password(secret),
      localAddress(bindAddress),
      port(serverPort),
      privateKeyText(keyText),
      privateKeyFile(keyFile),
      expectedServerKey(pinnedKey) {}

// Open files are reported and closed while the session still carries their requests.
CStoreSftp::~CStoreSftp() {
  LogNameScope scope(logName);
  ReportOpenFiles();
  Disconnect();
}

bool CStoreSftp::StaticInit() {
  std::lock_guard lock(staticMutex);
  if (started) return true;
  ssh_threads_set_callbacks(ssh_threads_get_pthread());
  ssh_set_log_callback(ProcessLog);
  const int r = ssh_init();
  if (r != 0) {
    LOG_MAIN(2) << "ssh_init failed: " << r;
    return false;
  }
  started = true;
  return true;
}

void CStoreSftp::StaticExit() {
  std::lock_guard lock(staticMutex);
  if (!started) return;
  ssh_finalize();
  started = false;
}

int CStoreSftp::SftpStatusToErrno(int status) {
  switch (status) {
    case SSH_FX_OK:
      return 0;
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return -ENOENT;
    case SSH_FX_PERMISSION_DENIED:
    case SSH_FX_WRITE_PROTECT:
      return -EACCES;
    case SSH_FX_FILE_ALREADY_EXISTS:
      return -EEXIST;
    default:
      return -EIO;
  }
}

std::string CStoreSftp::SessionError() const {
  const char* text = ssh ? ssh_get_error(ssh.get()) : nullptr;
  return text ? text : "";
}

int CStoreSftp::FailureResult() const {
  // A request that failed below the SFTP layer (a broken connection) leaves no status.
  const int r = sftp ? SftpStatusToErrno(sftp_get_error(sftp.get())) : 0;
  return r == 0 ? -EIO : r;
}

bool CStoreSftp::Connect(const std::string&, std::string& error) {
  LogNameScope scope(logName);
  if (ssh) Disconnect();
  ssh.reset(ssh_new());
  if (!ssh) {
    error = std::string(kConnectFailed) + "out of memory";
    return false;
  }
  ssh_session s = ssh.get();
  const long timeout = kTimeoutSeconds;
  const int verbosity = kLogVerbosity;
  const int pubkeyAuth = 1;
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  if (!localAddress.empty()) ssh_options_set(s, SSH_OPTIONS_BINDADDR, localAddress.c_str());
  ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &pubkeyAuth);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);

  callbacks = ssh_callbacks_struct{};
  ssh_callbacks_init(&callbacks);
  // The bridge begins each line with the log name.
  callbacks.userdata = &logName;
  callbacks.log_function = SessionLog;
  ssh_set_callbacks(s, &callbacks);

  serverKeyText.clear();
  if (ssh_connect(s) != SSH_OK) {
    error = kConnectFailed + SessionError();
    return false;
  }
  if (!CheckServerKey(error) || !Authenticate(error)) {
    ssh_disconnect(s);
    return false;
  }
  sftp.reset(sftp_new(s));
  if (!sftp) {
    error = kSftpNewFailed + SessionError();
    ssh_disconnect(s);
    return false;
  }
  if (sftp_init(sftp.get()) != SSH_OK) {
    error = kSftpInitFailed + SessionError();
    sftp.reset();
    ssh_disconnect(s);
    return false;
  }
  DecideRenameMode();
  return true;
}

bool CStoreSftp::CheckServerKey(std::string& error) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ssh.get(), &raw) == SSH_ERROR) {
    error = kNoServerKey + SessionError();
    return false;
  }
  SshKeyPtr key(raw);
  unsigned char* rawHash = nullptr;
  size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA1, &rawHash, &hashLength) != 0) {
    error = kBadServerKey + SessionError();
    return false;
  }
  key.reset();
  SshHashPtr hash(rawHash);
  SshCharPtr hexa(ssh_get_hexa(hash.get(), hashLength));
  serverKeyText = hexa ? hexa.get() : "";
  if (expectedServerKey.empty() || serverKeyText == expectedServerKey) return true;
  error = kKeyChanged + serverKeyText + kKeyChangedEnd;
  return false;
}

bool CStoreSftp::Authenticate(std::string& error) {
  ssh_session s = ssh.get();
  std::string note;
  const char* passphrase = password.empty() ? nullptr : password.c_str();
  int result;
  if (!privateKeyText.empty() || !privateKeyFile.empty()) {
    // The key text wins over the key file.
    ssh_key raw = nullptr;
    const int imported =
        !privateKeyText.empty()
            ? ssh_pki_import_privkey_base64(privateKeyText.c_str(), passphrase, nullptr, nullptr, &raw)
            : ssh_pki_import_privkey_file(privateKeyFile.c_str(), passphrase, nullptr, nullptr, &raw);
    SshKeyPtr key(raw);
    if (imported == SSH_EOF) {
      error = kKeyFileUnreadable + privateKeyFile;
      return false;
    }
    if (imported != SSH_OK || !key) {
      error = kKeyError;
      return false;
    }
    result = ssh_userauth_publickey(s, nullptr, key.get());
  } else {
    result = ssh_userauth_publickey_auto(s, nullptr, passphrase);
  }

  switch (result) {
    case SSH_AUTH_SUCCESS:
      return true;
    case SSH_AUTH_DENIED:
      note = kKeyDenied + SessionError();
      break;
    case SSH_AUTH_PARTIAL:
      note = kPartial + SessionError();
      break;
    default:
      error = kKeyAuthError + SessionError();
      return false;
  }
  result = password.empty()
               ? ssh_userauth_none(s, nullptr)
               : ssh_userauth_password(s, user.empty() ? nullptr : user.c_str(), password.c_str());
  if (result != SSH_AUTH_SUCCESS) {
    error = note + "; " + kAuthFailed + SessionError();
    return false;
  }
  LOG_MAIN(3) << logName << ": " << note;
  return true;
}

void CStoreSftp::DecideRenameMode() {
  const int version = sftp->version;
  if (version >= 4) {
    atomicRename = true;
    LOG_MAIN(7) << logName << ": SFTP server version is " << version;
  } else if (kRenameUsesPosixExtension && sftp_extension_supported(sftp.get(), kPosixRename, "1")) {
    atomicRename = true;
    LOG_MAIN(3) << logName << ": SFTP server version is " << version
                << ", but rename with atomic overwrite supported with " << kPosixRename;
  } else {
    atomicRename = false;
    LOG_MAIN(3) << logName << ": SFTP server version is " << version
                << ": rename with atomic overwrite is not available";
  }
}

bool CStoreSftp::Disconnect() {
  LogNameScope scope(logName);
  sftp.reset();
  if (ssh) {
    if (ssh_is_connected(ssh.get())) ssh_disconnect(ssh.get());
    serverKeyText.clear();
    ssh.reset();
  }
  return true;
}

int CStoreSftp::Open(const std::string& name) {
  LogNameScope scope(logName);
  // Files are opened only after a connect; without a session there is nothing to ask.
  if (!sftp) return -EIO;
  sftp_file file = sftp_open(sftp.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) {
    LOG_MAIN(2) << logName << ": SFTP Open " << name << " failed: " << SessionError();
    return FailureResult();
  }
  openFiles.Store(name, std::make_unique<SftpStoreHandle>(file));
  return 0;
}

int CStoreSftp::Write(const std::string& name, const uint8_t* bytes, int length) {
  LogNameScope scope(logName);
  auto* handle = static_cast<SftpStoreHandle*>(openFiles.Find(name));
  if (!handle || !handle->file) return -EBADF;
  if (length <= 0) return length;
  for (int done = 0; done < length;) {
    const size_t ask = std::min<size_t>(static_cast<size_t>(length - done), kWriteChunk);
    const ssize_t n = sftp_write(handle->file.get(), bytes + done, ask);
    // A call that writes nothing would never finish the loop.
    if (n <= 0) {
      LOG_MAIN(2) << logName << ": SFTP Write " << name << " failed: " << SessionError();
      return FailureResult();
    }
    done += static_cast<int>(n);
  }
  return length;
}

int CStoreSftp::Close(const std::string& name) {
  LogNameScope scope(logName);
  std::unique_ptr<StoreHandle> handle = openFiles.Erase(name);
  if (!handle) return -EBADF;
  const bool hadFile = static_cast<SftpStoreHandle*>(handle.get())->file != nullptr;
  FreeHandle(std::move(handle));
  return hadFile ? 1 : -EBADF;
}

int CStoreSftp::Delete(const std::string& name) {
  LogNameScope scope(logName);
  if (!sftp) return -EIO;
  if (sftp_unlink(sftp.get(), name.c_str()) == 0) return 0;
  LOG_MAIN(2) << logName << ": SFTP Delete " << name << " failed: " << SessionError();
  return FailureResult();
}

int CStoreSftp::Rename(const std::string& from, const std::string& to) {
  LogNameScope scope(logName);
  if (!sftp) return -EIO;
  if (!atomicRename) {
    // A plain rename refuses an existing target: delete it first.
    SftpAttributesPtr target(sftp_lstat(sftp.get(), to.c_str()));
    if (target) {
      target.reset();
      if (sftp_unlink(sftp.get(), to.c_str()) != 0)
        LOG_MAIN(2) << logName << ": SFTP rename: sftp_unlink " << to << " failed: " << SessionError();
    }
  }
  if (sftp_rename(sftp.get(), from.c_str(), to.c_str()) >= 0) return 0;
  LOG_MAIN(2) << logName << ": SFTP Rename " << from << " -> " << to << " failed: " << SessionError();
  return FailureResult();
}

bool CStoreSftp::TryClean(const std::string& pattern) {
  LogNameScope scope(logName);
  if (!sftp) {
    LOG_MAIN(3) << logName << ": SFTP TryClean " << pattern << ": no sftp session";
    return false;
  }
  std::string directory, namePattern;
  SplitPath(pattern, directory, namePattern);
  SftpDirPtr dir(sftp_opendir(sftp.get(), directory.empty() ? "." : directory.c_str()));
  if (!dir) return true;
  bool clean = true;
  while (SftpAttributesPtr entry{sftp_readdir(sftp.get(), dir.get())}) {
    if (!entry->name || entry->type != SSH_FILEXFER_TYPE_REGULAR || !MatchWildcard(namePattern, entry->name))
      continue;
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry->name;
    if (sftp_unlink(sftp.get(), path.c_str()) != 0) {
      LOG_MAIN(3) << logName << ": SFTP TryClean " << path << " failed: " << SessionError();
      clean = false;
    }
  }
  if (!sftp_dir_eof(dir.get())) {
    LOG_MAIN(3) << logName << ": SFTP TryClean " << directory << ": listing failed: " << SessionError();
    clean = false;
  }
  return clean;
}

void CStoreSftp::FreeHandle(std::unique_ptr<StoreHandle> handle) { handle.reset(); }
