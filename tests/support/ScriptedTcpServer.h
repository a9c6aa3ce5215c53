// A TCP server on a loopback address that plays one script per accepted
// connection, in order, on a thread of its own, and records what each
// connection received. Every wait is bounded, and the destructor ends the
// connections and the thread it started.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TcpPorts.h"

class ScriptedTcpServer {
 public:
  // One accepted connection, as a script sees it.
  class Peer {
   public:
    Peer(ScriptedTcpServer& server, int fd, size_t index, std::string address)
        : server_(server), fd_(fd), index_(index), address_(std::move(address)) {}

    int Fd() const { return fd_; }
    const std::string& Address() const { return address_; }

    // Reads until the received text ends with end; false on close or time-out.
    bool ReadUntil(const std::string& end, int timeoutMs = 5000) {
      auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!EndsWith(server_.Received(index_), end)) {
        if (ReadSome(deadline) <= 0) return false;
      }
      return true;
    }

    // Reads and records until the peer closes or the time is up.
    void ReadUntilClosed(int timeoutMs = 5000) {
      auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      while (ReadSome(deadline) > 0) {
      }
    }

    void Send(const std::string& text) {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }

    // Keeps the connection open without reading, until the peer closes it,
    // the server stops or the time is up.
    void Hold(int timeoutMs = 15000) {
      auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      while (!server_.stopping_ && Clock::now() < deadline) {
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
      }
    }

    // Waits for the server's stop or the time; false when the server stopped.
    bool Sleep(int ms) {
      auto deadline = Clock::now() + std::chrono::milliseconds(ms);
      while (Clock::now() < deadline) {
        if (server_.stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    }

    bool Stopping() const { return server_.stopping_; }

   private:
    using Clock = std::chrono::steady_clock;

    static bool EndsWith(const std::string& s, const std::string& end) {
      return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }

    // > 0 bytes read, 0 closed, < 0 time-out or stop.
    ssize_t ReadSome(Clock::time_point deadline) {
      while (!server_.stopping_ && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) server_.Record(index_, std::string(buf, static_cast<size_t>(n)));
        return n < 0 ? -1 : n;
      }
      return -1;
    }

    ScriptedTcpServer& server_;
    int fd_;
    size_t index_;
    std::string address_;
  };

  using Script = std::function<void(Peer&)>;

  // port 0 takes a free one; backlog as for listen(2).
  explicit ScriptedTcpServer(std::vector<Script> scripts, uint16_t port = 0, int backlog = 8,
                             int receiveBuffer = 0)
      : scripts_(std::move(scripts)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit it, which keeps the window from growing.
    if (receiveBuffer > 0) ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, backlog) != 0) {
      ::close(listen_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  // A server that is never started: only its port is taken, and given back.
  static uint16_t UnusedPort() { return FreeTcpPort(); }

  ~ScriptedTcpServer() { Stop(); }

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }

  uint16_t Port() const { return port_; }

  size_t Connections() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  std::string Received(size_t index) {
    std::lock_guard lock(mutex_);
    return index < received_.size() ? received_[index] : std::string();
  }

  std::string PeerAddress(size_t index) {
    std::lock_guard lock(mutex_);
    return index < addresses_.size() ? addresses_[index] : std::string();
  }

  // Waits until n connections were accepted; false on time-out.
  bool WaitConnections(size_t n, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Connections() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void Record(size_t index, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    received_[index] += bytes;
  }

  void Run() {
    size_t next = 0;
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept(listen_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) continue;
      char ip[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.emplace_back();
        addresses_.emplace_back(std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
      }
      if (next < scripts_.size()) {
        Peer peerView(*this, fd, index, addresses_[index]);
        scripts_[next++](peerView);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  std::vector<Script> scripts_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::string> addresses_;
  std::thread thread_;
};
