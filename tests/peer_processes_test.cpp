// Every process that a test's peer starts ends with the peer: the session that
// a daemon forked for a client still connected, the jobs a shell started in
// the background. A process left behind holds its ports (a session of the
// FTP server, a passive port of the tests' range) past its test.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/FtpServer.h"
#include "support/LoopbackPorts.h"
#include "support/ProcessTree.h"
#include "support/ServerProcess.h"
#include "support/SshServer.h"
#include "support/TempDir.h"

namespace {

// Waits at most 10 s until `root` has at least `count` processes below it.
bool WaitForProcessesBelow(pid_t root, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ProcessTree(root).Size() < count + 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A client on 127.0.0.1:port that goes through a dialogue with the server, so
// that the server has forked the sessions that serve it; closed at its end.
// Each step sends its line (none for the first, the greeting) and reads the
// answer; the answers are kept.
class OpenSession {
 public:
  using Steps = std::vector<std::string>;

  OpenSession(uint16_t port, const Steps& lines) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa = LoopbackAddress(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    for (const std::string& line : lines) {
      if (!line.empty() && send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
      char buffer[256];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      answers_.emplace_back(buffer, static_cast<size_t>(got));
    }
  }
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;
  ~OpenSession() { close(fd_); }

  // The first three bytes of each answer: an FTP reply code, "SSH".
  Steps Answers() const {
    Steps heads;
    for (const std::string& a : answers_) heads.push_back(a.substr(0, 3));
    return heads;
  }

 private:
  int fd_;
  Steps answers_;
};

// Stops a server while a client's session is open; what of it was left.
template <class Server>
std::vector<std::string> LeftWithASessionOpen(Server& server, const OpenSession::Steps& lines,
                                              const OpenSession::Steps& answers) {
  EXPECT_TRUE(server.Ready());
  const OpenSession session(server.Port(), lines);
  EXPECT_EQ(session.Answers(), answers);
  EXPECT_TRUE(WaitForProcessesBelow(server.Pid(), 1)) << "no session process";
  return StopAndListLeft(server);
}

TEST(PeerProcesses, EndWithTheirPeer) {
  struct Case {
    const char* peer;
    std::function<std::vector<std::string>()> leftAfterStop;
  };
  const Case cases[] = {
      {"vsftpd with a user logged on",
       [] {
         FtpServer server;
         // Logged on: a session that no longer ends with the daemon by itself.
         return LeftWithASessionOpen(server,
                                     {"", std::string("USER ") + FtpServer::kUser + "\r\n",
                                      std::string("PASS ") + FtpServer::kPassword + "\r\n"},
                                     {"220", "331", "230"});
       }},
      {"sshd with a session open",
       [] {
         SshServer server;
         return LeftWithASessionOpen(server, {""}, {"SSH"});
       }},
      {"a shell with jobs in the background",
       [] {
         TempDir dir;
         ServerProcess shell({"sh", "-c", "sleep 600 & sleep 600 & wait"}, dir.File("log"));
         EXPECT_TRUE(WaitForProcessesBelow(shell.Pid(), 2)) << "the jobs did not start";
         return StopAndListLeft(shell);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(c.leftAfterStop(), std::vector<std::string>{});
  }
}

}  // namespace
