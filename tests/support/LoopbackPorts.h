// Free loopback ports for the peers the tests start. They are picked below the
// system's range of ephemeral ports: a port the kernel hands out (bind to port 0,
// or any outgoing connection) may be taken by another test between the check and
// the peer's own bind, under ctest -j; a port below the range is only ever taken
// by a test that asked for it by number.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// 127.0.0.1:port.
inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Whether a socket of `type` (SOCK_STREAM, SOCK_DGRAM) can bind 127.0.0.1:port now.
inline bool LoopbackPortBindable(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = LoopbackAddress(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// The first of `count` consecutive ports on 127.0.0.1 that sockets of `type` can
// bind, starting at a multiple of `align`, all below the ephemeral range; 0 when
// none was found.
inline uint16_t FreeLoopbackPorts(int type, int count = 1, int align = 1) {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int first = 10000;
  const int span = low - count - first;
  if (span <= align) return 0;
  // Spread over the range by process and call, so that tests running at once
  // rarely try the same port.
  static std::atomic<unsigned> seed{static_cast<unsigned>(getpid()) * 2654435761u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned r = seed.fetch_add(0x9E3779B9u) * 2654435761u >> 8;
    int port = first + static_cast<int>(r % static_cast<unsigned>(span));
    port -= port % align;
    bool free = true;
    for (int i = 0; free && i < count; ++i)
      free = LoopbackPortBindable(type, static_cast<uint16_t>(port + i));
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}
