#include "storage/StoreCurl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/Log.h"

namespace {

constexpr const char* kNoMemory = "not enough memory";
constexpr int kPollMs = 1000;

std::mutex globalMutex;
bool globalDone = false;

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

size_t CurlDiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

CStoreCurl::CStoreCurl(const std::string& name, const std::string& urlScheme, const std::string& server,
                       const std::string& account, const std::string& secret,
                       const std::string& localInterface, int serverPort)
    : CStoreprotocol(name),
      scheme(urlScheme),
      host(server),
      user(account),
      password(secret),
      interfaceName(localInterface),
      port(serverPort) {}

// The open uploads go before the multi handle that they are part of.
CStoreCurl::~CStoreCurl() { ReportOpenFiles(); }

bool CStoreCurl::StaticInit() {
  std::lock_guard lock(globalMutex);
  if (globalDone) return true;
  const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    LOG_MAIN(2) << "curl_global_init failed: " << curl_easy_strerror(code);
    return false;
  }
  globalDone = true;
  return true;
}

void CStoreCurl::StaticExit() {
  std::lock_guard lock(globalMutex);
  if (!globalDone) return;
  curl_global_cleanup();
  globalDone = false;
}

CURLcode CStoreCurl::SetCurlOptions(CURL*) { return CURLE_OK; }

void CStoreCurl::OnConnected(CURL*) {}

CURLcode CStoreCurl::SetupEasy(CURL* easy, const std::string& path) {
  const std::string url = scheme + "://" + host + "/" + UrlPath(path);
  CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
  multi.reset(curl_multi_init());
  if (!multi) {
    error = kNoMemory;
    return false;
  }
  CurlEasyPtr probe(curl_easy_init());
  if (!probe) {
    error = kNoMemory;
    return false;
  }
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  // No body: the probe logs in and changes into the directory.
  CURLcode code = SetupEasy(probe.get(), path);
  if (code == CURLE_OK) code = curl_easy_setopt(probe.get(), CURLOPT_NOBODY, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(probe.get(), CURLOPT_WRITEFUNCTION, CurlDiscardBody);
  if (code == CURLE_OK) code = curl_easy_perform(probe.get());
  if (code != CURLE_OK) {
    error = curl_easy_strerror(code);
    return false;
  }
  OnConnected(probe.get());
  return true;
}

bool CStoreCurl::Disconnect() {
  multi.reset();
  return true;
}

int CStoreCurl::Open(const std::string& name) {
  auto transfer = std::make_unique<CurlTransfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return -ENOMEM;
  CURL* easy = transfer->easy.get();
  if (const CURLcode code = SetupEasy(easy, name); code != CURLE_OK) return CurlErrorToErrno(code);
  if (curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, FtpUploadReadCallback) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get()) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) != CURLE_OK || !multi ||
      !MultiOk(curl_multi_add_handle(multi.get(), easy)))
    return -EIO;
  // libcurl logs in, starts the upload and pauses it at its first read.
  if (const int r = RunTransfer(*transfer); r != 0) {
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
  if (r != 0) return r;
  // An upload that stopped short of the bytes has lost them.
  if (left != 0) return -EIO;
  return length;
}

int CStoreCurl::Close(const std::string& name) {
  auto* transfer = static_cast<CurlTransfer*>(openFiles.Find(name));
  if (!transfer) return -EBADF;
  if (!transfer->easy) {
    FreeHandle(openFiles.Erase(name));
    return -EBADF;
  }
  int result;
  if (transfer->done) {
    // A result that a Write has answered already is not answered twice.
    result = transfer->reported ? 0 : CurlErrorToErrno(transfer->result);
  } else {
    transfer->finishing = true;
    result = RunTransfer(*transfer);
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
    auto* ended = reinterpret_cast<CurlTransfer*>(owner);
    ended->done = true;
    ended->result = message->data.result;
  }
}

int CStoreCurl::RunTransfer(CurlTransfer& transfer) {
  if (!multi) return -EIO;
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
    if (!MultiOk(curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr))) return -EIO;
  }
  if (!transfer.done) return 0;  // paused, waiting for data
  transfer.reported = true;
  return CurlErrorToErrno(transfer.result);
}
