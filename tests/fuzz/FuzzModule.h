// What the fuzz targets share: the module started once per process with its
// log on at the most verbose level (so that the texts built from the input are
// built too), streams made through the operation table, and a loopback peer
// that answers each connection from the current input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api/StreamHandle.h"
#include "ventrix.h"

inline void FuzzDiscardLog(void*, int, const char*) {}

inline const ModuleApi* FuzzApi() {
  static const ModuleApi* api = [] {
    const ModuleApi* a = TALVEX_Ventrix_Init();
    if (!a->GlobalInit()) std::abort();
    a->SetLogCallback(FuzzDiscardLog, nullptr);
    a->SetLogLevel(9);
    return a;
  }();
  return api;
}

// A stream of the operation table, destroyed with the object.
class FuzzStream {
 public:
  FuzzStream(int protocolKind, const char* name)
      : api_(FuzzApi()), h_(api_->CreateStream(protocolKind, name)) {}
  FuzzStream(const FuzzStream&) = delete;
  FuzzStream& operator=(const FuzzStream&) = delete;
  ~FuzzStream() {
    if (h_) api_->DestroyStream(h_);
  }

  explicit operator bool() const { return h_ != nullptr; }
  StreamHandle* Handle() const { return h_; }
  CStreamer& Streamer() const { return *h_->streamer; }
  const ModuleApi* operator->() const { return api_; }

 private:
  const ModuleApi* api_;
  StreamHandle* h_;
};

inline StreamSettings FuzzLoopbackSettings(uint16_t port) {
  StreamSettings s;
  FuzzApi()->GetDefaultSettings(&s);
  s.host = "127.0.0.1";
  s.port = port;
  s.sampleRateIndex = RATE_48K;
  s.bitrate = 128000;
  return s;
}

// A socket bound to a free port of 127.0.0.1 (listening, for SOCK_STREAM),
// closed with the object; the process ends when there is no port.
struct LoopbackEndpoint {
  explicit LoopbackEndpoint(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      std::abort();
    port = ntohs(sa.sin_port);
  }
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;
  ~LoopbackEndpoint() { ::close(fd); }

  int fd;
  uint16_t port = 0;
};

// A TCP listener on 127.0.0.1 whose thread hands every accepted connection to
// the current script. Run() sets the script, calls the client and returns once
// the client is done and every connection it made was served.
class LoopbackPeer {
 public:
  using Script = std::function<void(int fd)>;

  LoopbackPeer() : thread_([this] { Serve(); }) {}
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer() {
    stopping_ = true;
    thread_.join();
  }

  uint16_t Port() const { return listener_.port; }

  template <class Client>
  void Run(Script script, Client&& client) {
    {
      std::lock_guard lock(mutex_);
      script_ = std::move(script);
    }
    client();
    // Connections the client made may still wait in the backlog.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !serving_ && !Pending(); });
    script_ = nullptr;
  }

  // Reads what the client sends until `end` arrived (true), the client
  // stopped sending or closed, or 2 s passed.
  static bool ReadUntil(int fd, const std::string& end, std::string* seen = nullptr) {
    std::string got;
    for (;;) {
      if (got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      char c;
      if (::recv(fd, &c, 1, 0) != 1) return false;
      got += c;
    }
    if (seen) *seen = std::move(got);
    return true;
  }

  static void SendAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  // Ends the answer and waits (bounded) until the client closes its side.
  static void FinishAnswer(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0 || ::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }

 private:
  bool Pending() const {
    pollfd p{listener_.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void Serve() {
    while (!stopping_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::unique_lock lock(mutex_);
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Script script = script_;
      serving_ = true;
      lock.unlock();
      if (script) script(fd);
      ::close(fd);
      lock.lock();
      serving_ = false;
      idle_.notify_all();
    }
  }

  LoopbackEndpoint listener_{SOCK_STREAM};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  Script script_;
  bool serving_ = false;
  std::thread thread_;
};
