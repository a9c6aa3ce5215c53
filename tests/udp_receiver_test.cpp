// The stream tests' UDP receiver keeps its port to itself, so that receivers of
// tests running side by side never take each other's datagrams; only a
// multicast group's port is shared, and each member gets every datagram.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/NetNamespace.h"
#include "support/Prerequisite.h"
#include "support/UdpReceiver.h"

namespace {

struct PortCase {
  const char* address;
  bool shared;  // whether another socket that asks to share the port gets it
};

// A datagram socket, closed with the object.
struct Socket {
  explicit Socket(int flags = 0) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Binds a socket with SO_REUSEADDR, as a peer that asks to share the
// receiver's port does, sends one datagram there and checks who got it.
void CheckPortSharing(const PortCase& c, uint16_t port) {
  SCOPED_TRACE(c.address);
  UdpReceiver receiver(c.address, port);
  ASSERT_TRUE(receiver.Ok());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(receiver.Port());
  ASSERT_EQ(inet_pton(AF_INET, c.address, &a.sin_addr), 1);
  const Socket other(SOCK_NONBLOCK), sender;
  ASSERT_TRUE(other.fd >= 0 && sender.fd >= 0) << std::strerror(errno);
  const int on = 1;
  setsockopt(other.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = bind(other.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  EXPECT_EQ(bound, c.shared) << std::strerror(errno);

  EXPECT_EQ(sendto(sender.fd, "tone", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 4)
      << std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (receiver.Count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  receiver.Stop();
  EXPECT_EQ(receiver.Bytes(), "tone");
  char got[16];
  EXPECT_EQ(recv(other.fd, got, sizeof got, 0), bound ? 4 : -1)
      << "the datagram reaches the sharer only in a group";
}

TEST(UdpReceiverPort, SharedOnlyInAMulticastGroup) {
  CheckPortSharing({"127.0.0.1", false}, 0);

  NetNamespace ns;
  if (!ns.Error().empty()) PREREQUISITE_MISSING() << ns.Error();
  const bool entered = ns.RunInside([&] {
    const uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    CheckPortSharing({"239.255.45.1", true}, port);
  });
  ASSERT_TRUE(entered) << "could not enter the namespace";
}

}  // namespace
