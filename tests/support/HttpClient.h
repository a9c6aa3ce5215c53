// A small HTTP/1.0 client for loopback servers: one GET with an optional basic
// login, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

// HttpGet opens a new loopback connection for each call, gathers the raw answer in one string and
// splits it at the first blank line into this struct. A failed connect or send, or headers that
// never end, leave status 0 and both strings empty.
struct HttpReply {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

inline std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Bits already written out stay in value, but the 0x3F mask drops them. "a" (0x61) gives 24,
    // 'Y'; the two bits left, 01, are padded to 16, 'Q', making "YQ==".
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) out += kDigits[(value >> (bits -= 6)) & 0x3F];
  }
  if (bits > 0) out += kDigits[(value << (6 - bits)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

// GETs path from 127.0.0.1:port and reads until the server closes, the body
// reaches maxBody bytes or durationMs has passed.
inline HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& user = {},
                         const std::string& password = {}, int durationMs = 5000, size_t maxBody = 1 << 20) {
  HttpReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return reply;
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!user.empty()) request += "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  std::string all;
  size_t bodyStart = std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short slices let the loop recheck the deadline while the server is silent.
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
    // Searches everything received so far, since the blank line may be split between two reads.
    if (bodyStart == std::string::npos && (bodyStart = all.find("\r\n\r\n")) != std::string::npos)
      bodyStart += 4;
    // The last read is kept whole, so body can exceed maxBody.
    if (bodyStart != std::string::npos && all.size() - bodyStart >= maxBody) break;
  }
  close(fd);
  if (bodyStart == std::string::npos) return reply;
  reply.headers = all.substr(0, bodyStart);
  reply.body = all.substr(bodyStart);
  // In "HTTP/1.0 200 OK" the number after the first space is 200.
  const size_t blank = reply.headers.find(' ');
  if (blank != std::string::npos) reply.status = std::atoi(reply.headers.c_str() + blank + 1);
  return reply;
}
