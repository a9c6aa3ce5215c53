// A UDP receiver for stream tests: binds a loopback (or multicast) address,
// reads every datagram on a thread of its own and records its bytes and the
// IP time-to-live it arrived with. The destructor stops the thread it started.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPorts.h"

struct Datagram {
  std::vector<uint8_t> bytes;
  int ttl = -1;      // -1 when the kernel gave none
  std::string from;  // the sender's address
};

// A port on 127.0.0.1 that no UDP socket holds at the moment of the call.
inline uint16_t FreeUdpPort() { return FreeLoopbackPorts(SOCK_DGRAM); }

// An even port on 127.0.0.1 whose next port is free too, as an RTP receiver
// needs for RTP and RTCP; 0 when none was found.
inline uint16_t FreeUdpPortPair() { return FreeLoopbackPorts(SOCK_DGRAM, 2, 2); }

class UdpReceiver {
 public:
  // Binds `address` (a unicast address, or a multicast group that is then
  // joined on any interface) at `port`, 0 for a port of the system's choice.
  // An address with a ":" is an IPv6 one, such as ::1.
  explicit UdpReceiver(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    if (address.find(':') != std::string::npos) {
      OpenIpv6(address, port);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return;
    const bool group = IN_MULTICAST(ntohl(a.sin_addr.s_addr));
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    // Only a group's members share its port, and each gets every datagram.
    // On a unicast port the option would let the system hand this port to
    // any other socket with the option that binds port 0, and the later of
    // the two takes every datagram: a receiver beside others gets nothing.
    if (group) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    // Room for a few seconds of any test stream, so the reader never drops.
    const int size = 32 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Fail();
      return;
    }
    if (group) {
      ip_mreq m{};
      m.imr_multiaddr = a.sin_addr;
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        Fail();
        return;
      }
    }
    Start();
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  ~UdpReceiver() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }

  bool Ok() const { return fd_ >= 0 && port_ != 0; }
  uint16_t Port() const { return port_; }

  // Ends the reader after it has taken what is already queued. Datagrams sent
  // on loopback are queued by the time the sender's call returns, so after
  // the sender is done nothing is lost.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Datagram> Datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  // The payloads one after the other, as a receiver of the byte stream sees them.
  std::string Bytes() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const Datagram& d : datagrams_) all.append(d.bytes.begin(), d.bytes.end());
    return all;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }

 private:
  void OpenIpv6(const std::string& address, uint16_t port) {
    fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      Fail();
    else
      Start();
  }

  // Takes the bound port and starts the reader.
  void Start() {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(a).sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  void Fail() {
    close(fd_);
    fd_ = -1;
  }

  void Run() {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      const bool last = stop_;
      pollfd p{fd_, POLLIN, 0};
      // After a stop, drain without waiting.
      if (poll(&p, 1, last ? 0 : 50) <= 0) {
        if (last) return;
        continue;
      }
      char control[CMSG_SPACE(sizeof(int))];
      iovec io{buffer.data(), buffer.size()};
      sockaddr_storage sender{};
      msghdr m{};
      m.msg_name = &sender;
      m.msg_namelen = sizeof sender;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
      if (n < 0) continue;
      Datagram d;
      d.bytes.assign(buffer.begin(), buffer.begin() + n);
      char address[INET6_ADDRSTRLEN] = "";
      const void* from = sender.ss_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(sender).sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(sender).sin_addr);
      if (inet_ntop(sender.ss_family, from, address, sizeof address)) d.from = address;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
          std::memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
      std::lock_guard lock(mutex_);
      datagrams_.push_back(std::move(d));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Datagram> datagrams_;
};
