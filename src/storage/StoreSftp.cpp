#include "storage/StoreSftp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "log/Log.h"
#include "platform/Descriptor.h"
#include "storage/LibraryStart.h"

namespace {

// The whole of one request, however often libssh starts its next wait step.
constexpr auto kRequestBound = std::chrono::seconds(CStoreSftp::kTimeoutSeconds);
// How often a running request asks the host's check.
constexpr long kTickNs = 100'000'000;
constexpr int kLogVerbosity = SSH_LOG_WARNING;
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
// libssh does not tell a wrong pass phrase from a key that does not parse.
constexpr const char* kKeyError = "SFTP private key error: the key or its pass phrase was refused";
constexpr const char* kKeyAuthError = "SFTP private key authentification: ";
constexpr const char* kKeyDenied =
    "SFTP The server doesn't accept that public key as an authentication token: ";
constexpr const char* kPartial =
    "SFTP You've been partially authenticated, you still have to use another method: ";
constexpr const char* kAuthFailed = "SFTP auth failed: ";
constexpr const char* kSftpNewFailed = "SFTP sftp_new failed: ";
constexpr const char* kSftpInitFailed = "SFTP sftp_init failed: ";
constexpr const char* kNoWaitTimer = "no timer for the waits";

// Why a request ended at its bound.
const char* NoAnswer() {
  static const std::string text = CStoreprotocol::NoAnswerWithin(CStoreSftp::kTimeoutSeconds);
  return text.c_str();
}

LibraryStart libssh;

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

// libssh waits for an SFTP answer in steps of the session's time-out and
// starts the next step for as long as the server stays silent, and it asks
// nobody in between. This timer sits in the session's poll set, so libssh's
// own waits wake on its ticks: while a request runs, each tick asks the
// host's check, and once the request has run for its bound (or the host says
// time is up) the connection is shut down, which ends the wait with an error.
class CStoreSftp::WaitTimer {
 public:
  WaitTimer(CStoreSftp& owner, ssh_session session)
      : owner_(owner),
        session_(session),
        event_(ssh_event_new()),
        timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (!event_ || timer_.get() < 0) return;
    timerAdded_ = ssh_event_add_fd(event_.get(), timer_.get(), POLLIN, Tick, this) == SSH_OK;
    sessionAdded_ = timerAdded_ && ssh_event_add_session(event_.get(), session_) == SSH_OK;
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  // The session's socket goes back to the session's own poll set.
  ~WaitTimer() {
    if (sessionAdded_) ssh_event_remove_session(event_.get(), session_);
    if (timerAdded_) ssh_event_remove_fd(event_.get(), timer_.get());
  }

  bool Attached() const { return sessionAdded_; }

  void Arm() {
    deadline_ = std::chrono::steady_clock::now() + kRequestBound;
    armed_ = true;
    Set(kTickNs);
  }
  void Disarm() {
    armed_ = false;
    Set(0);
  }

 private:
  void Set(long ns) {
    const itimerspec spec{{0, ns}, {0, ns}};
    timerfd_settime(timer_.get(), 0, &spec, nullptr);
  }

  static int Tick(socket_t fd, int, void* user) {
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) < 0) expirations = 0;
    auto* self = static_cast<WaitTimer*>(user);
    if (!self->armed_) return 0;
    CStoreSftp& owner = self->owner_;
    if (owner.brokenBy || std::chrono::steady_clock::now() >= self->deadline_)
      owner.GiveUp(NoAnswer());
    else if (owner.Interrupted())
      owner.GiveUp(kEndedByHost);
    return 0;
  }

  CStoreSftp& owner_;
  ssh_session session_;
  SshEventPtr event_;
  Descriptor timer_;
  bool timerAdded_ = false;
  bool sessionAdded_ = false;
  bool armed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// One request's wait; nested scopes keep the outer one's bound.
class CStoreSftp::WaitScope {
 public:
  explicit WaitScope(CStoreSftp& owner) : owner_(owner) {
    if (owner_.waitDepth++ == 0 && owner_.waitTimer) owner_.waitTimer->Arm();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope() {
    if (--owner_.waitDepth == 0 && owner_.waitTimer) owner_.waitTimer->Disarm();
  }

 private:
  CStoreSftp& owner_;
};

template <typename Call>
auto CStoreSftp::Bounded(Call call) {
  WaitScope scope(*this);
  return call();
}

CStoreSftp::CStoreSftp(const std::string& name, const std::string& server, const std::string& account,
                       const std::string& secret, const std::string& bindAddress, int serverPort,
                       const std::string& keyText, const std::string& keyFile, const std::string& pinnedKey)
    : CStoreprotocol(name, "SFTP"),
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
  return libssh.Start([] {
    ssh_threads_set_callbacks(ssh_threads_get_pthread());
    ssh_set_log_callback(ProcessLog);
    const int r = ssh_init();
    if (r != 0) LOG_MAIN(2) << "ssh_init failed: " << r;
    return r == 0;
  });
}

void CStoreSftp::StaticExit() {
  libssh.Stop([] { ssh_finalize(); });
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

std::string CStoreSftp::ErrorText() const {
  if (brokenBy) return brokenBy;
  const char* text = ssh ? ssh_get_error(ssh.get()) : nullptr;
  return text ? text : "";
}

int CStoreSftp::RequestFailed(const char* operation, const std::string& name) {
  return Failed(operation, name, ErrorText(), FailureResult());
}

void CStoreSftp::CutConnection() {
  if (ssh) shutdown(ssh_get_fd(ssh.get()), SHUT_RDWR);
}

std::string CStoreSftp::ServerKey() const { return serverKeyText; }

int CStoreSftp::FailureResult() const {
  if (brokenBy) return kBrokenResult;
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
  brokenBy = nullptr;
  if (!ConnectSession()) {
    error = kConnectFailed + ErrorText();
    return false;
  }
  if (!CheckServerKey(error) || !Authenticate(error)) {
    ssh_disconnect(s);
    return false;
  }
  sftp.reset(Bounded([&] { return sftp_new(s); }));
  if (!sftp) {
    error = kSftpNewFailed + ErrorText();
    ssh_disconnect(s);
    return false;
  }
  if (Bounded([&] { return sftp_init(sftp.get()); }) != SSH_OK) {
    error = kSftpInitFailed + ErrorText();
    Bounded([&] { sftp.reset(); });
    ssh_disconnect(s);
    return false;
  }
  DecideRenameMode();
  return true;
}

// The connect starts without blocking, so that the wait timer joins the
// session's poll set (which the first step fills) before libssh waits for
// the server's greeting.
bool CStoreSftp::ConnectSession() {
  ssh_session s = ssh.get();
  ssh_set_blocking(s, 0);
  const int started = ssh_connect(s);
  ssh_set_blocking(s, 1);
  if (started == SSH_ERROR) return false;
  waitTimer = std::make_unique<WaitTimer>(*this, s);
  if (!waitTimer->Attached()) {
    waitTimer.reset();
    brokenBy = kNoWaitTimer;
    ssh_disconnect(s);
    return false;
  }
  return started == SSH_OK || Bounded([&] { return ssh_connect(s); }) == SSH_OK;
}

bool CStoreSftp::CheckServerKey(std::string& error) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ssh.get(), &raw) == SSH_ERROR) {
    error = kNoServerKey + ErrorText();
    return false;
  }
  SshKeyPtr key(raw);
  unsigned char* rawHash = nullptr;
  size_t hashLength = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA1, &rawHash, &hashLength) != 0) {
    error = kBadServerKey + ErrorText();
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
    result = Bounded([&] { return ssh_userauth_publickey(s, nullptr, key.get()); });
  } else {
    result = Bounded([&] { return ssh_userauth_publickey_auto(s, nullptr, passphrase); });
  }

  switch (result) {
    case SSH_AUTH_SUCCESS:
      return true;
    case SSH_AUTH_DENIED:
      note = kKeyDenied + ErrorText();
      break;
    case SSH_AUTH_PARTIAL:
      note = kPartial + ErrorText();
      break;
    default:
      error = kKeyAuthError + ErrorText();
      return false;
  }
  result = Bounded([&] {
    return password.empty()
               ? ssh_userauth_none(s, nullptr)
               : ssh_userauth_password(s, user.empty() ? nullptr : user.c_str(), password.c_str());
  });
  if (result != SSH_AUTH_SUCCESS) {
    error = note + "; " + kAuthFailed + ErrorText();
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
  } else {
    // libssh's sftp_rename asks for an overwrite only from SFTP version 4 on
    // and never sends the POSIX-rename extension, so an SFTP 3 server that
    // offers the extension (OpenSSH) still refuses to rename onto a file.
    atomicRename = false;
    LOG_MAIN(3) << logName << ": SFTP server version is " << version
                << ": rename with atomic overwrite is not available";
  }
}

bool CStoreSftp::Disconnect() {
  LogNameScope scope(logName);
  // Open files belong to the session that goes.
  if (sftp) ReportOpenFiles();
  Bounded([&] {
    sftp.reset();
    if (ssh && ssh_is_connected(ssh.get())) ssh_disconnect(ssh.get());
  });
  waitTimer.reset();
  if (ssh) {
    serverKeyText.clear();
    ssh.reset();
  }
  return true;
}

int CStoreSftp::Open(const std::string& name) {
  LogNameScope scope(logName);
  // Files are opened only after a connect; without a session there is nothing to ask.
  if (brokenBy) return kBrokenResult;
  if (!sftp) return -EIO;
  sftp_file file =
      Bounded([&] { return sftp_open(sftp.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666); });
  if (!file) return RequestFailed("Open", name);
  openFiles.Store(name, std::make_unique<SftpStoreHandle>(file));
  return 0;
}

int CStoreSftp::Write(const std::string& name, const uint8_t* bytes, int length) {
  LogNameScope scope(logName);
  auto* handle = static_cast<SftpStoreHandle*>(openFiles.Find(name));
  if (!handle || !handle->file) return -EBADF;
  if (length <= 0) return length;
  if (brokenBy) return kBrokenResult;
  for (int done = 0; done < length;) {
    const size_t ask = std::min<size_t>(static_cast<size_t>(length - done), kWriteChunk);
    const ssize_t n = Bounded([&] { return sftp_write(handle->file.get(), bytes + done, ask); });
    // A call that writes nothing would never finish the loop.
    if (n <= 0) return RequestFailed("Write", name);
    done += static_cast<int>(n);
  }
  return length;
}

int CStoreSftp::Close(const std::string& name) {
  LogNameScope scope(logName);
  std::unique_ptr<StoreHandle> handle = openFiles.Erase(name);
  if (!handle) return -EBADF;
  SftpFilePtr& file = static_cast<SftpStoreHandle*>(handle.get())->file;
  if (!file) return -EBADF;
  if (brokenBy) {
    FreeHandle(std::move(handle));
    return kBrokenResult;
  }
  // The server's answer tells whether the file is complete: a write that the
  // server could not keep (a full disk) may show only here.
  if (Bounded([&] { return sftp_close(file.release()); }) == SSH_OK) return 1;
  return RequestFailed("Close", name);
}

int CStoreSftp::Delete(const std::string& name) {
  LogNameScope scope(logName);
  if (brokenBy) return kBrokenResult;
  if (!sftp) return -EIO;
  if (Bounded([&] { return sftp_unlink(sftp.get(), name.c_str()); }) == 0) return 0;
  return RequestFailed("Delete", name);
}

int CStoreSftp::Rename(const std::string& from, const std::string& to) {
  LogNameScope scope(logName);
  if (brokenBy) return kBrokenResult;
  if (!sftp) return -EIO;
  if (!atomicRename) {
    // A plain rename refuses an existing target: delete it first.
    SftpAttributesPtr target(Bounded([&] { return sftp_lstat(sftp.get(), to.c_str()); }));
    if (target) {
      target.reset();
      if (Bounded([&] { return sftp_unlink(sftp.get(), to.c_str()); }) != 0)
        LOG_MAIN(2) << logName << ": SFTP rename: sftp_unlink " << to << " failed: " << ErrorText();
    }
    if (brokenBy) return RequestFailed("Rename", from + " -> " + to);
  }
  if (Bounded([&] { return sftp_rename(sftp.get(), from.c_str(), to.c_str()); }) >= 0) return 0;
  return RequestFailed("Rename", from + " -> " + to);
}

bool CStoreSftp::TryClean(const std::string& pattern) {
  LogNameScope scope(logName);
  if (brokenBy) return false;
  if (!sftp) {
    LOG_MAIN(3) << logName << ": SFTP TryClean " << pattern << ": no sftp session";
    return false;
  }
  std::string directory, namePattern;
  SplitPath(pattern, directory, namePattern);
  SftpDirPtr dir(
      Bounded([&] { return sftp_opendir(sftp.get(), directory.empty() ? "." : directory.c_str()); }));
  // A listing that can not be opened has nothing to clean, unless the server stopped answering.
  if (!dir) return !brokenBy;
  bool clean = true;
  while (SftpAttributesPtr entry{Bounded([&] { return sftp_readdir(sftp.get(), dir.get()); })}) {
    if (!entry->name || entry->type != SSH_FILEXFER_TYPE_REGULAR || !MatchWildcard(namePattern, entry->name))
      continue;
    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry->name;
    if (Bounded([&] { return sftp_unlink(sftp.get(), path.c_str()); }) != 0) {
      LOG_MAIN(3) << logName << ": SFTP TryClean " << path << " failed: " << ErrorText();
      clean = false;
      if (brokenBy) break;
    }
  }
  if (!sftp_dir_eof(dir.get())) {
    LOG_MAIN(3) << logName << ": SFTP TryClean " << directory << ": listing failed: " << ErrorText();
    clean = false;
  }
  Bounded([&] { dir.reset(); });
  return clean;
}

// Closing a file is a request too.
void CStoreSftp::FreeHandle(std::unique_ptr<StoreHandle> handle) {
  Bounded([&] { handle.reset(); });
}
