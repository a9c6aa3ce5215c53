// Loopback TCP ports for test servers.
#pragma once

#include <cstdint>

#include "LoopbackPorts.h"

// Whether a TCP socket can bind 127.0.0.1:port right now.
inline bool TcpPortBindable(uint16_t port) { return LoopbackPortBindable(SOCK_STREAM, port); }

// A port on 127.0.0.1 that nothing listens on, for a server the test starts next
// (or for one that must be refused); 0 when none was found.
inline uint16_t FreeTcpPort() { return FreeLoopbackPorts(SOCK_STREAM); }

// The first of `count` consecutive such ports.
inline uint16_t FreeTcpPorts(int count) { return FreeLoopbackPorts(SOCK_STREAM, count); }
