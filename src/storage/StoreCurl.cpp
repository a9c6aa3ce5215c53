#include "storage/StoreCurl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "storage/LibraryStart.h"

namespace {

constexpr const char* kNoMemory = "not enough memory";
// Often enough for the host's check to end a wait promptly.
constexpr int kPollMs = 100;
// The limits of a stalled server besides the class's own: a connect with its
// greeting and log-on (servers that look their client up in the DNS greet
// late), and the whole of a transfer that carries no file.
constexpr long kConnectLimitMs = 10000;
constexpr std::chrono::milliseconds kStallLimit{CStoreCurl::kStallLimitS * 1000};
constexpr long kOperationLimitMs = 30000;

// Why a wait for the server ended at a limit.
const char* NoAnswer() {
  static const std::string text = CStoreprotocol::NoAnswerWithin(CStoreCurl::kStallLimitS);
  return text.c_str();
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

LibraryStart libcurl;

// The path as a URL carries it: the characters that would end the path, start
// an escape or be refused by the URL parser are escaped, which libcurl undoes.
std::string UrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == '%' || byte <= 0x20 || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool MultiOk(CURLMcode code) { return code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM; }

// The socket functions of every transfer: the back-end keeps a list of its sockets.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<std::vector<int>*>(user)->push_back(fd);
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  auto* sockets = static_cast<std::vector<int>*>(user);
  sockets->erase(std::remove(sockets->begin(), sockets->end(), fd), sockets->end());
  return close(fd);
}

// Marks a watch as waiting for as long as a call of the back-end runs the transfer.
class Waiting {
 public:
  Waiting(CurlWatch& watch, std::chrono::milliseconds stallLimit) : watch_(watch) {
    watch_.waiting = true;
    watch_.stallLimit = stallLimit;
    watch_.moved = std::chrono::steady_clock::now();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { watch_.waiting = false; }

 private:
  CurlWatch& watch_;
};

}  // namespace

int CurlErrorToErrno(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_USE_SSL_FAILED:
      return -EHOSTUNREACH;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_LOGIN_DENIED:
      return -EACCES;
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_OPERATION_TIMEDOUT:
      return -ETIMEDOUT;
    case CURLE_OUT_OF_MEMORY:
      return -ENOMEM;
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return -ENOENT;
    default:
      return -EIO;
  }
}

size_t CurlDiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

namespace {

// The read function of every upload, private to the uploads of this base: it
// hands libcurl the running Write's bytes, and pauses the upload without them.
size_t FtpUploadReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  const size_t n = std::min(transfer->pendingLength, size * count);
  if (n > 0) {
    std::memcpy(buffer, transfer->pending, n);
    transfer->pending += n;
    transfer->pendingLength -= n;
    return n;
  }
  // An empty answer ends the upload, so it is given only when the file is closed.
  if (transfer->finishing) return 0;
  transfer->paused = true;
  return CURL_READFUNC_PAUSE;
}

// libcurl calls it on every step of a transfer, and once a second inside its
// own blocking waits for an FTP reply (the one after an upload is not bounded
// by the reply limit). A non-zero answer ends the transfer.
int CurlProgressWatch(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<CurlWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down + up != watch->bytes) {
    watch->bytes = down + up;
    watch->moved = now;
  }
  if (watch->endedBy) return 1;
  if (watch->store->brokenBy) {
    watch->endedBy = watch->store->brokenBy;
    return 1;
  }
  if (!watch->waiting) return 0;
  if (watch->stallLimit.count() > 0 && now - watch->moved >= watch->stallLimit)
    watch->endedBy = NoAnswer();
  else if (watch->store->Interrupted())
    watch->endedBy = CStoreprotocol::kEndedByHost;
  return watch->endedBy ? 1 : 0;
}

}  // namespace

CStoreCurl::CStoreCurl(const std::string& name, const std::string& urlScheme, const std::string& server,
                       const std::string& account, const std::string& secret,
                       const std::string& localInterface, int serverPort)
    : CStoreprotocol(name, Upper(urlScheme)),
      scheme(urlScheme),
      host(server),
      user(account),
      password(secret),
      interfaceName(localInterface),
      port(serverPort) {}

// The open uploads go before the multi handle that they are part of.
CStoreCurl::~CStoreCurl() { ReportOpenFiles(); }

bool CStoreCurl::StaticInit() {
  return libcurl.Start([] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) LOG_MAIN(2) << "curl_global_init failed: " << curl_easy_strerror(code);
    return code == CURLE_OK;
  });
}

void CStoreCurl::StaticExit() {
  libcurl.Stop([] { curl_global_cleanup(); });
}

CURLcode CStoreCurl::SetCurlOptions(CURL*) { return CURLE_OK; }

void CStoreCurl::OnConnected(CURL*) {}

CURLcode CStoreCurl::SetupEasy(CURL* easy, const std::string& path, CurlWatch& watch) {
  const std::string url = scheme + "://" + host + "/" + UrlPath(path);
  watch.store = this;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // No signals in a host's process; the waits' limits; the watch.
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyLimitS);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallLimitS);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kOperationLimitMs);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, CurlProgressWatch);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, watch.errorText);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &sockets);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
  if (code == CURLE_OK && port != 0) code = curl_easy_setopt(easy, CURLOPT_PORT, static_cast<long>(port));
  if (code == CURLE_OK && !user.empty()) code = curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
  if (code == CURLE_OK && !password.empty())
    code = curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
  if (code == CURLE_OK && !interfaceName.empty())
    code = curl_easy_setopt(easy, CURLOPT_INTERFACE, interfaceName.c_str());
  if (code != CURLE_OK) return code;
  return SetCurlOptions(easy);
}

bool CStoreCurl::Connect(const std::string& directory, std::string& error) {
  if (multi) Disconnect();
  brokenBy = nullptr;
  multi.reset(curl_multi_init());
  if (!multi) {
    error = kNoMemory;
    return false;
  }
  CurlWatch watch;  // outlives the probe, which calls it
  CurlEasyPtr probe(curl_easy_init());
  if (!probe) {
    error = kNoMemory;
    return false;
  }
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  // No body: the probe logs in and changes into the directory.
  CURLcode code = SetupEasy(probe.get(), path, watch);
  if (code == CURLE_OK) code = curl_easy_setopt(probe.get(), CURLOPT_NOBODY, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(probe.get(), CURLOPT_WRITEFUNCTION, CurlDiscardBody);
  if (code == CURLE_OK) code = Perform(probe.get(), watch, [&] { OnConnected(probe.get()); });
  if (code != CURLE_OK) {
    error = watch.endedBy ? watch.endedBy : curl_easy_strerror(code);
    return false;
  }
  return true;
}

bool CStoreCurl::Disconnect() {
  multi.reset();
  return true;
}

int CStoreCurl::Open(const std::string& name) {
  if (brokenBy) return kBrokenResult;
  auto transfer = std::make_unique<CurlTransfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return -ENOMEM;
  CURL* easy = transfer->easy.get();
  if (const CURLcode code = SetupEasy(easy, name, transfer->watch); code != CURLE_OK)
    return CurlErrorToErrno(code);
  // An upload lasts as long as its file is open: no limit on the whole.
  if (curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, FtpUploadReadCallback) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get()) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(static_cast<CurlEnding*>(transfer.get()))) !=
          CURLE_OK ||
      !multi || !MultiOk(curl_multi_add_handle(multi.get(), easy)))
    return -EIO;
  // libcurl logs in, starts the upload and pauses it at its first read.
  if (const int r = RunTransfer(*transfer); r != 0) {
    TransferFailed("Open", name, transfer->result, transfer->watch, r);
    FreeHandle(std::move(transfer));
    return r;
  }
  openFiles.Store(name, std::move(transfer));
  return 0;
}

int CStoreCurl::Write(const std::string& name, const uint8_t* bytes, int length) {
  auto* transfer = static_cast<CurlTransfer*>(openFiles.Find(name));
  if (!transfer || !transfer->easy) return -EBADF;
  if (length < 0) return -EINVAL;
  if (brokenBy) return kBrokenResult;
  if (transfer->done) {
    // The upload has ended: the bytes can go nowhere.
    transfer->reported = true;
    return transfer->result != CURLE_OK ? CurlErrorToErrno(transfer->result) : -EIO;
  }
  transfer->pending = bytes;
  transfer->pendingLength = static_cast<size_t>(length);
  const int r = RunTransfer(*transfer);
  const size_t left = transfer->pendingLength;
  // The caller's buffer is valid only during this call.
  transfer->pending = nullptr;
  transfer->pendingLength = 0;
  // An upload that stopped short of the bytes has lost them.
  const int result = r != 0 ? r : left != 0 ? -EIO : length;
  return result < 0 ? TransferFailed("Write", name, transfer->result, transfer->watch, result) : result;
}

int CStoreCurl::Close(const std::string& name) {
  auto* transfer = static_cast<CurlTransfer*>(openFiles.Find(name));
  if (!transfer) return -EBADF;
  if (!transfer->easy) {
    FreeHandle(openFiles.Erase(name));
    return -EBADF;
  }
  int result;
  if (brokenBy) {
    result = kBrokenResult;
  } else if (transfer->done) {
    // A result that a Write has answered already is not answered twice.
    result = transfer->reported ? 0 : CurlErrorToErrno(transfer->result);
  } else {
    transfer->finishing = true;
    result = RunTransfer(*transfer);
    if (result < 0) TransferFailed("Close", name, transfer->result, transfer->watch, result);
  }
  FreeHandle(openFiles.Erase(name));
  return result;
}

void CStoreCurl::FreeHandle(std::unique_ptr<StoreHandle> handle) {
  auto* transfer = static_cast<CurlTransfer*>(handle.get());
  if (transfer && transfer->easy && multi) curl_multi_remove_handle(multi.get(), transfer->easy.get());
  handle.reset();
}

void CStoreCurl::CollectMessages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner) != CURLE_OK || !owner) continue;
    auto* ended = static_cast<CurlEnding*>(static_cast<void*>(owner));
    ended->done = true;
    ended->result = message->data.result;
  }
}

int CStoreCurl::RunTransfer(CurlTransfer& transfer) {
  if (!multi) return -EIO;
  // A write or close waits for the server to take bytes or to confirm the
  // file; the start of an upload has libcurl's connect and reply limits.
  const bool moving = transfer.pendingLength > 0 || transfer.finishing;
  const Waiting waiting(transfer.watch, moving ? kStallLimit : std::chrono::milliseconds(kOperationLimitMs));
  if (transfer.paused) {
    transfer.paused = false;
    if (curl_easy_pause(transfer.easy.get(), CURLPAUSE_CONT) != CURLE_OK) return -EIO;
  }
  for (;;) {
    int running = 0;
    if (!MultiOk(curl_multi_perform(multi.get(), &running))) return -EIO;
    CollectMessages();
    // Another upload that stays paused keeps the running count above 0.
    if (transfer.done || transfer.paused || running == 0) break;
    if (!Poll(multi.get())) return -EIO;
  }
  if (!transfer.done) return 0;  // paused, waiting for data
  transfer.reported = true;
  return Ended(transfer.result, transfer.watch);
}

CURLcode CStoreCurl::Perform(CURL* easy, CurlWatch& watch, const std::function<void()>& connected) {
  CurlEnding ending;
  if (!multi || curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&ending)) != CURLE_OK ||
      !MultiOk(curl_multi_add_handle(multi.get(), easy)))
    return CURLE_FAILED_INIT;
  {
    const Waiting waiting(watch, std::chrono::milliseconds(0));
    for (;;) {
      int running = 0;
      if (!MultiOk(curl_multi_perform(multi.get(), &running))) break;
      CollectMessages();
      // An open upload stays paused meanwhile and keeps the running count above 0.
      if (ending.done || running == 0 || !Poll(multi.get())) break;
    }
  }
  const CURLcode result = ending.done ? ending.result : CURLE_FAILED_INIT;
  if (result == CURLE_OK && connected) connected();
  curl_multi_remove_handle(multi.get(), easy);
  Ended(result, watch);
  return result;
}

int CStoreCurl::Ended(CURLcode code, const CurlWatch& watch) {
  if (watch.endedBy) return GiveUp(watch.endedBy);
  const int r = CurlErrorToErrno(code);
  // A time-out leaves the connection in an unknown state.
  return r == -ETIMEDOUT ? GiveUp(NoAnswer()) : r;
}

void CStoreCurl::CutConnection() {
  for (const int fd : sockets) shutdown(fd, SHUT_RDWR);
}

bool CStoreCurl::Poll(CURLM* handle) {
  // A socket that libcurl is still connecting is not always in the poll set
  // that it reports (its connect filters are set up step by step), and the
  // wait would then run its full time: this back-end's own sockets that are
  // not connected yet join the poll, so the wait ends when they connect.
  std::vector<curl_waitfd> connecting;
  for (const int fd : sockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 && errno == ENOTCONN)
      connecting.push_back({fd, CURL_WAIT_POLLOUT, 0});
  }
  return MultiOk(
      curl_multi_poll(handle, connecting.data(), static_cast<unsigned>(connecting.size()), kPollMs, nullptr));
}

std::string CStoreCurl::FailureText(CURLcode code, const CurlWatch& watch) {
  if (watch.endedBy) return watch.endedBy;
  if (watch.errorText[0]) return watch.errorText;
  return curl_easy_strerror(code);
}

int CStoreCurl::TransferFailed(const char* what, const std::string& name, CURLcode code,
                               const CurlWatch& watch, int result) {
  return Failed(what, name, FailureText(code, watch), result);
}
