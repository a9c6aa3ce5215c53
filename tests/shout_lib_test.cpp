// The project's additions to libshout, driven through its public calls against a
// scripted server on 127.0.0.1: the exact source and metadata requests, the
// answer line, the bounded write queue, local binding, time-outs and abort.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <shout/shout.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedTcpServer.h"

namespace {

using Peer = ScriptedTcpServer::Peer;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = "TestAgent/1";
// Base64 of "source:hackme"
constexpr const char* kBasicAuth = "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n";

struct ShoutDeleter {
  void operator()(shout_t* s) const { shout_free(s); }
};
using ShoutPtr = std::unique_ptr<shout_t, ShoutDeleter>;

struct MetadataDeleter {
  void operator()(shout_metadata_t* m) const { shout_metadata_free(m); }
};
using MetadataPtr = std::unique_ptr<shout_metadata_t, MetadataDeleter>;

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handle as the streamer sets it up, TLS off unless a test says otherwise.
ShoutPtr NewHandle(uint16_t port, unsigned protocol, unsigned format = SHOUT_FORMAT_MP3) {
  shout_init();
  ShoutPtr s(shout_new());
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(shout_set_tls(s.get(), SHOUT_TLS_DISABLED), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_format(s.get(), format), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_protocol(s.get(), protocol), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_host(s.get(), "127.0.0.1"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_port(s.get(), port), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_password(s.get(), "hackme"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_mount(s.get(), "/live"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_agent(s.get(), kAgent), SHOUTERR_SUCCESS);
  return s;
}

// Stream texts in the order the streamer sets them.
void SetStreamInfo(shout_t* s) {
  EXPECT_EQ(shout_set_name(s, "Radio One"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_description(s, "Songs"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_genre(s, "Rock"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_url(s, "http://example.org/"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_public(s, 1), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_audio_info(s, "samplerate", "44100"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_audio_info(s, "channels", "2"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_set_audio_info(s, "bitrate", "128"), SHOUTERR_SUCCESS);
}

// Scripts of the server side.
ScriptedTcpServer::Script Answer(std::string answer, std::string end = "\r\n\r\n") {
  return [answer, end](Peer& p) {
    if (p.ReadUntil(end)) p.Send(answer);
  };
}
ScriptedTcpServer::Script AnswerAndHold(std::string answer, std::string end = "\r\n\r\n") {
  return [answer, end](Peer& p) {
    if (p.ReadUntil(end)) p.Send(answer);
    p.Hold();
  };
}
ScriptedTcpServer::Script ReadAndHold(std::string end = "\r\n\r\n") {
  return [end](Peer& p) {
    p.ReadUntil(end);
    p.Hold();
  };
}

// Opens a non-blocking handle the way the streamer's connect loop does.
int OpenNonBlocking(shout_t* s, int timeoutMs = 5000) {
  int rc = shout_open(s);
  auto start = Clock::now();
  while (rc == SHOUTERR_BUSY && MillisSince(start) < timeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rc = shout_get_connected(s);
  }
  return rc;
}

std::string HostLine(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// --- error texts -----------------------------------------------------------

TEST(ShoutLib, ErrorTextOfEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No error"},
      {-1, "Nonsensical arguments"},
      {-2, "Couldn't connect"},
      {-3, "Login failed"},
      {-4, "Socket error"},
      {-5, "Out of memory"},
      {-6, "Metadata update refused"},
      {-7, "Cannot set parameter while connected"},
      {-8, "Not connected"},
      {-9, "This libshout doesn't support the requested option"},
      {-10, "Socket is busy"},
      {-11, "TLS requested but not supported by peer"},
      {-12, "TLS connection can not be established because of bad certificate"},
      {-13, "Please retry current operation."},
      {-14, "Mount point in use"},
      {-15, "Server closed the connection before answering"},
      {-16, "Unknown error"},
      {1, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(shout_get_error_text(nullptr, c.code), c.text) << c.code;
  }
  ShoutPtr s = NewHandle(8000, SHOUT_PROTOCOL_HTTP);
  EXPECT_EQ(shout_set_protocol(s.get(), 5), SHOUTERR_UNSUPPORTED);
  EXPECT_STREQ(shout_get_error(s.get()), "This libshout doesn't support the requested option");
}

// --- setters ---------------------------------------------------------------

TEST(ShoutLib, BindAddressAndMimeTypeSetters) {
  ShoutPtr s = NewHandle(8000, SHOUT_PROTOCOL_HTTP);
  using Setter = int (*)(shout_t*, const char*);
  using Getter = const char* (*)(shout_t*);
  const struct {
    Setter set;
    Getter get;
    const char* value;
  } cases[] = {{shout_set_bindip, shout_get_bindip, "10.1.2.3"},
               {shout_set_mimetype, shout_get_mimetype, "audio/aacp"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.get(s.get()), nullptr);
    EXPECT_EQ(c.get(nullptr), nullptr);
    EXPECT_EQ(c.set(nullptr, c.value), SHOUTERR_INSANE);
    EXPECT_EQ(shout_set_protocol(s.get(), 9), SHOUTERR_UNSUPPORTED);
    // A null text is refused without touching the last error.
    EXPECT_EQ(c.set(s.get(), nullptr), SHOUTERR_INSANE);
    EXPECT_EQ(shout_get_errno(s.get()), SHOUTERR_UNSUPPORTED);
    std::string copy = c.value;
    EXPECT_EQ(c.set(s.get(), copy.c_str()), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_get_errno(s.get()), SHOUTERR_SUCCESS);
    copy.assign(copy.size(), 'x');
    EXPECT_STREQ(c.get(s.get()), c.value);
  }
}

TEST(ShoutLib, ProtocolValues) {
  ShoutPtr s = NewHandle(8000, SHOUT_PROTOCOL_HTTP);
  for (unsigned value = 0; value <= 4; ++value) {
    EXPECT_EQ(shout_set_protocol(s.get(), value), SHOUTERR_SUCCESS) << value;
    EXPECT_EQ(shout_get_protocol(s.get()), value);
  }
  EXPECT_EQ(SHOUT_PROTOCOL_HTTP_XSL, 4);
  EXPECT_EQ(shout_set_protocol(s.get(), 5), SHOUTERR_UNSUPPORTED);
  EXPECT_EQ(shout_get_protocol(s.get()), 4u);
  EXPECT_EQ(shout_set_protocol(nullptr, 0), SHOUTERR_INSANE);
}

TEST(ShoutLib, OggOnlyWithHttpProtocols) {
  const struct {
    unsigned protocol;
    bool accepted;
  } cases[] = {{SHOUT_PROTOCOL_HTTP, true},
               {SHOUT_PROTOCOL_XAUDIOCAST, false},
               {SHOUT_PROTOCOL_ICY, false},
               {SHOUT_PROTOCOL_ROARAUDIO, true},
               {SHOUT_PROTOCOL_HTTP_XSL, true}};
  for (const auto& c : cases) {
    uint16_t port = ScriptedTcpServer::UnusedPort();
    ShoutPtr s = NewHandle(port, c.protocol, SHOUT_FORMAT_OGG);
    int rc = shout_open(s.get());
    // Accepted: the connect is tried, and nobody listens.
    EXPECT_EQ(rc, c.accepted ? SHOUTERR_NOCONNECT : SHOUTERR_UNSUPPORTED) << c.protocol;
  }
}

// --- source requests -------------------------------------------------------

std::string HttpSourceRequest(uint16_t port, bool withAuth, const char* contentType) {
  return std::string("SOURCE /live HTTP/1.0\r\n") + (withAuth ? kBasicAuth : "") + HostLine(port) +
         "User-Agent: TestAgent/1\r\n" + "Content-Type: " + contentType + "\r\n" +
         "ice-public: 1\r\n"
         "ice-name: Radio One\r\n"
         "ice-description: Songs\r\n"
         "ice-genre: Rock\r\n"
         "ice-url: http://example.org/\r\n"
         "ice-audio-info: samplerate=44100;channels=2;bitrate=128\r\n"
         "\r\n";
}

TEST(ShoutLib, HttpSourceRequestAfterChallenge) {
  const struct {
    unsigned protocol;
    unsigned format;
    const char* mime;
    const char* contentType;
  } cases[] = {
      {SHOUT_PROTOCOL_HTTP, SHOUT_FORMAT_MP3, nullptr, "audio/mpeg"},
      {SHOUT_PROTOCOL_HTTP, SHOUT_FORMAT_OGG, nullptr, "application/ogg"},
      {SHOUT_PROTOCOL_HTTP_XSL, SHOUT_FORMAT_MP3, "audio/aac", "audio/aac"},
      {SHOUT_PROTOCOL_HTTP_XSL, SHOUT_FORMAT_OGG, "audio/ogg", "audio/ogg"},
      {SHOUT_PROTOCOL_HTTP, SHOUT_FORMAT_MP3, "", "audio/mpeg"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(
        {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
    ShoutPtr s = NewHandle(server.Port(), c.protocol, c.format);
    SetStreamInfo(s.get());
    if (c.mime) {
      EXPECT_EQ(shout_set_mimetype(s.get(), c.mime), SHOUTERR_SUCCESS);
    }
    ASSERT_EQ(shout_open(s.get()), SHOUTERR_SUCCESS) << c.contentType;
    EXPECT_EQ(shout_get_connected(s.get()), SHOUTERR_CONNECTED);
    // The first request does not know the server yet, so it carries no credentials.
    EXPECT_EQ(server.Received(0), HttpSourceRequest(server.Port(), false, c.contentType));
    EXPECT_EQ(server.Received(1), HttpSourceRequest(server.Port(), true, c.contentType));
    EXPECT_EQ(shout_set_protocol(s.get(), SHOUT_PROTOCOL_HTTP_XSL), SHOUTERR_CONNECTED);
    EXPECT_EQ(shout_close(s.get()), SHOUTERR_SUCCESS);
  }
}

TEST(ShoutLib, HttpSourceRefusedTwiceIsLoginFailure) {
  ScriptedTcpServer server(
      {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), Answer("HTTP/1.0 401 Unauthorized\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  EXPECT_EQ(shout_open(s.get()), SHOUTERR_NOLOGIN);
  // A failed open leaves the handle unconnected: it can be opened again.
  EXPECT_EQ(shout_get_connected(s.get()), SHOUTERR_UNCONNECTED);
  EXPECT_EQ(shout_close(s.get()), SHOUTERR_UNCONNECTED);
  EXPECT_EQ(shout_set_protocol(s.get(), SHOUT_PROTOCOL_HTTP_XSL), SHOUTERR_SUCCESS);
}

TEST(ShoutLib, HttpSourceRequestWithoutAgentHasNoHostLine) {
  ScriptedTcpServer server(
      {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  EXPECT_EQ(shout_set_agent(s.get(), nullptr), SHOUTERR_MALLOC);  // the way to clear it
  ASSERT_EQ(shout_open(s.get()), SHOUTERR_SUCCESS);
  EXPECT_EQ(server.Received(1), std::string("SOURCE /live HTTP/1.0\r\n") + kBasicAuth +
                                    "Content-Type: audio/mpeg\r\n"
                                    "ice-public: 0\r\n"
                                    "ice-name: no name\r\n"
                                    "\r\n");
}

TEST(ShoutLib, IcySourceRequestGoesToPortPlusOne) {
  const struct {
    const char* mime;
    const char* tail;
  } cases[] = {
      {nullptr, "icy-br:128\n\n"},
      {"audio/aacp", "icy-br:128\ncontent-type:audio/aacp\n\n"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server({AnswerAndHold("OK2\r\nicy-caps:11\r\n\r\n", "\n\n")});
    ShoutPtr s = NewHandle(static_cast<uint16_t>(server.Port() - 1), SHOUT_PROTOCOL_ICY);
    SetStreamInfo(s.get());
    EXPECT_EQ(shout_set_public(s.get(), 0), SHOUTERR_SUCCESS);
    if (c.mime) {
      EXPECT_EQ(shout_set_mimetype(s.get(), c.mime), SHOUTERR_SUCCESS);
    }
    ASSERT_EQ(shout_open(s.get()), SHOUTERR_SUCCESS);
    EXPECT_EQ(server.Received(0), std::string("hackme\n"
                                              "icy-name:Radio One\n"
                                              "icy-url:http://example.org/\n"
                                              "icy-irc:\n"
                                              "icy-aim:\n"
                                              "icy-icq:\n"
                                              "icy-pub:0\n"
                                              "icy-genre:Rock\n") +
                                      c.tail);
    EXPECT_EQ(server.Connections(), 1u);
  }
}

TEST(ShoutLib, IcyRefusalIsFinal) {
  ScriptedTcpServer server({Answer("invalid password\r\n", "\n\n")});
  ShoutPtr s = NewHandle(static_cast<uint16_t>(server.Port() - 1), SHOUT_PROTOCOL_ICY);
  EXPECT_EQ(shout_open(s.get()), SHOUTERR_NOLOGIN);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(ShoutLib, NonBlockingConnect) {
  ScriptedTcpServer server(
      {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP_XSL);
  ASSERT_EQ(shout_set_nonblocking(s.get(), 1), SHOUTERR_SUCCESS);
  EXPECT_EQ(OpenNonBlocking(s.get()), SHOUTERR_CONNECTED);
  EXPECT_EQ(server.Received(1).rfind("SOURCE /live HTTP/1.0\r\n", 0), 0u);
}

TEST(ShoutLib, RefusedNonBlockingConnectIsFound) {
  uint16_t port = ScriptedTcpServer::UnusedPort();
  ShoutPtr s = NewHandle(port, SHOUT_PROTOCOL_HTTP_XSL);
  ASSERT_EQ(shout_set_nonblocking(s.get(), 1), SHOUTERR_SUCCESS);
  auto start = Clock::now();
  EXPECT_EQ(OpenNonBlocking(s.get()), SHOUTERR_NOCONNECT);
  EXPECT_LT(MillisSince(start), 2000);
  EXPECT_EQ(shout_get_connected(s.get()), SHOUTERR_UNCONNECTED);
  EXPECT_EQ(shout_close(s.get()), SHOUTERR_UNCONNECTED);
}

// A server whose answer ends early (closed within the header, or within the
// body of a challenge that is read before the next request), declares a body
// length it never sends or stalls in the body fails the connect instead of
// holding it, blocking or not (in a child, so that a connect that never
// returns ends with the alarm).
TEST(ShoutLib, AnswersThatEndEarlyFailTheConnect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string challenge = "HTTP/1.0 401 Unauthorized\r\nContent-Length: ";
  const struct {
    const char* what;
    ScriptedTcpServer::Script first;
    bool blocking;
    bool connects;
  } cases[] = {
      {"closed within the header", Answer("HTTP/1.0 200 OK\r\nServer: x"), false, false},
      {"closed within the header, blocking", Answer("HTTP/1.0 200 OK\r\nServer: x"), true, false},
      {"closed within the body", Answer(challenge + "100\r\n\r\nshort"), false, false},
      {"closed within the body, blocking", Answer(challenge + "100\r\n\r\nshort"), true, false},
      {"a negative length", Answer(challenge + "-1\r\n\r\n"), false, false},
      {"stalled within the body", AnswerAndHold(challenge + "10\r\n\r\nshort"), false, false},
      {"the body in two parts",
       [&](Peer& p) {
         if (!p.ReadUntil("\r\n\r\n")) return;
         p.Send(challenge + "10\r\n\r\nfirst");
         p.Sleep(200);
         p.Send("-last");
       },
       false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          alarm(20);
          ScriptedTcpServer server({c.first, AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
          ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
          if (shout_set_nonblocking(s.get(), c.blocking ? 0 : 1) != SHOUTERR_SUCCESS) std::_Exit(2);
          const int rc = c.blocking ? shout_open(s.get()) : OpenNonBlocking(s.get(), 15000);
          const bool connected = rc == SHOUTERR_CONNECTED || rc == SHOUTERR_SUCCESS;
          std::_Exit(connected == c.connects && rc != SHOUTERR_BUSY ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// An interim answer before the challenge is passed over; what its parse took is
// freed (LeakSanitizer checks it in the sanitizer build).
TEST(ShoutLib, InterimAnswerBeforeTheChallenge) {
  ScriptedTcpServer server({[](Peer& p) {
                              if (!p.ReadUntil("\r\n\r\n")) return;
                              p.Send("HTTP/1.1 102 Processing\r\nServer: x\r\n\r\n");
                              p.Sleep(100);
                              p.Send("HTTP/1.0 401 Unauthorized\r\n\r\n");
                            },
                            AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  ASSERT_EQ(shout_set_nonblocking(s.get(), 1), SHOUTERR_SUCCESS);
  EXPECT_EQ(OpenNonBlocking(s.get()), SHOUTERR_CONNECTED);
  EXPECT_EQ(server.Connections(), 2u);
}

// --- local bind ------------------------------------------------------------

TEST(ShoutLib, SourceConnectionIsBound) {
  const struct {
    const char* bindip;
    bool blocking;
    int result;
    const char* seenFrom;
  } cases[] = {
      {"127.0.0.2", true, SHOUTERR_SUCCESS, "127.0.0.2:"},
      {"127.0.0.3", false, SHOUTERR_CONNECTED, "127.0.0.3:"},
      {"127.0.0", true, SHOUTERR_NOCONNECT, nullptr},
      {"127.0.0", false, SHOUTERR_NOCONNECT, nullptr},
      {"127.0.0.300", true, SHOUTERR_NOCONNECT, nullptr},
      {"localhost", false, SHOUTERR_NOCONNECT, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(
        {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")});
    ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
    EXPECT_EQ(shout_set_bindip(s.get(), c.bindip), SHOUTERR_SUCCESS) << c.bindip;
    ASSERT_EQ(shout_set_nonblocking(s.get(), c.blocking ? 0 : 1), SHOUTERR_SUCCESS);
    int rc = c.blocking ? shout_open(s.get()) : OpenNonBlocking(s.get());
    EXPECT_EQ(rc, c.result) << c.bindip;
    if (c.seenFrom) {
      EXPECT_EQ(server.PeerAddress(0).rfind(c.seenFrom, 0), 0u) << server.PeerAddress(0);
      EXPECT_EQ(server.PeerAddress(1).rfind(c.seenFrom, 0), 0u) << server.PeerAddress(1);
    } else {
      EXPECT_EQ(server.Connections(), 0u) << c.bindip;
    }
  }
}

// --- write queue -----------------------------------------------------------

// The client socket of a connection, found by its local port.
int FindLocalSocket(const std::string& peerAddress) {
  uint16_t localPort =
      static_cast<uint16_t>(std::atoi(peerAddress.substr(peerAddress.find(':') + 1).c_str()));
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == localPort) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Fills the kernel's buffers of a connection whose peer does not read, until the
// socket takes no byte any more; every later byte of libshout then has to queue.
bool StopSocket(int fd) {
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> junk(65536, 'j');
  int idleRounds = 0;
  for (int round = 0; round < 200 && idleRounds < 3; ++round) {
    size_t taken = 0;
    for (;;) {
      ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    idleRounds = taken ? 0 : idleRounds + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return idleRounds >= 3;
}

// Chunks behind the head before an append, and what the append must report:
// n * 100 / 58, and 100 when more than 57 stand behind the head (it is dropped).
int ExpectedFill(int behind) {
  if (behind == 0) return 0;
  if (behind > 57) return 100;
  return behind * 100 / 58;
}

TEST(ShoutLib, QueueFillAndDropTable) {
  std::atomic<bool> drain{false};
  ScriptedTcpServer server({Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"),
                            [&drain](Peer& p) {
                              if (p.ReadUntil("\r\n\r\n")) p.Send("HTTP/1.0 200 OK\r\n\r\n");
                              for (int i = 0; i < 3000 && !drain && p.Sleep(10); ++i) {
                              }
                              p.ReadUntilClosed(10000);
                            }},
                           0, 8, 4096);
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  ASSERT_EQ(shout_set_nonblocking(s.get(), 1), SHOUTERR_SUCCESS);
  // Not connected: nothing to report.
  EXPECT_EQ(shout_get_queue_fill(s.get()), 0);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 0u);
  ASSERT_EQ(OpenNonBlocking(s.get()), SHOUTERR_CONNECTED);
  int fd = FindLocalSocket(server.PeerAddress(1));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(StopSocket(fd));
  ASSERT_EQ(shout_queuelen(s.get()), 0);

  const std::vector<unsigned char> chunk(4096, 'a');
  // Append k (from 1) finds k - 2 chunks behind the head (k - 1 chunks queued).
  for (int k = 1; k <= 59; ++k) {
    int behind = k >= 2 ? k - 2 : 0;
    ASSERT_EQ(shout_send_raw(s.get(), chunk.data(), chunk.size()), 4096) << k;
    EXPECT_EQ(shout_get_queue_fill(s.get()), ExpectedFill(behind)) << "behind " << behind;
    EXPECT_EQ(shout_get_queue_dropped(s.get()), 0u) << "behind " << behind;
    EXPECT_EQ(shout_queuelen(s.get()), 4096 * k);
  }
  // The figures that the streamer's congestion thresholds rely on, by name.
  const struct {
    int behind;
    int fill;
  } figures[] = {{1, 1}, {23, 39}, {24, 41}, {34, 58}, {35, 60}, {57, 98}, {58, 100}};
  for (const auto& f : figures) EXPECT_EQ(ExpectedFill(f.behind), f.fill);

  // 59 chunks, 58 behind the head: this append drops the head first.
  ASSERT_EQ(shout_send_raw(s.get(), chunk.data(), chunk.size()), 4096);
  EXPECT_EQ(shout_get_queue_fill(s.get()), 100);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 1u);
  EXPECT_EQ(shout_queuelen(s.get()), 4096 * 59);

  // Only one chunk goes per append, and a large append grows the queue past the limit.
  const std::vector<unsigned char> big(3 * 4096, 'b');
  ASSERT_EQ(shout_send_raw(s.get(), big.data(), big.size()), 3 * 4096);
  EXPECT_EQ(shout_get_queue_fill(s.get()), 100);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 2u);
  EXPECT_EQ(shout_queuelen(s.get()), 4096 * 61);
  ASSERT_EQ(shout_send_raw(s.get(), chunk.data(), 10), 10);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 3u);
  EXPECT_EQ(shout_queuelen(s.get()), 4096 * 60 + 10);

  // Draining does not clear the count; the first send taken whole does.
  drain = true;
  auto start = Clock::now();
  while (shout_queuelen(s.get()) > 0 && MillisSince(start) < 5000) {
    int rc = shout_send(s.get(), nullptr, 0);
    EXPECT_EQ(rc, shout_queuelen(s.get()) ? SHOUTERR_BUSY : SHOUTERR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(shout_queuelen(s.get()), 0);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 3u);
  ASSERT_EQ(shout_send_raw(s.get(), chunk.data(), 100), 100);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 0u);
  EXPECT_EQ(shout_get_queue_fill(s.get()), 0);

  EXPECT_EQ(shout_close(s.get()), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_get_queue_fill(s.get()), 0);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 0u);
}

TEST(ShoutLib, QueueReportsNothingWhileConnecting) {
  ScriptedTcpServer server({ReadAndHold()});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  ASSERT_EQ(shout_set_nonblocking(s.get(), 1), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_open(s.get()), SHOUTERR_BUSY);
  ASSERT_TRUE(server.WaitConnections(1));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(shout_get_connected(s.get()), SHOUTERR_BUSY);
  EXPECT_EQ(shout_get_queue_fill(s.get()), 0);
  EXPECT_EQ(shout_get_queue_dropped(s.get()), 0u);
  EXPECT_EQ(shout_close(s.get()), SHOUTERR_SUCCESS);
}

TEST(ShoutLib, SendToAClosedPeerFailsWithoutSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        ScriptedTcpServer server(
            {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), Answer("HTTP/1.0 200 OK\r\n\r\n")});
        ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
        if (shout_open(s.get()) != SHOUTERR_SUCCESS) std::_Exit(2);
        std::vector<unsigned char> data(4096, 'x');
        ssize_t rc = 0;
        for (int i = 0; i < 2000 && rc >= 0; ++i) {
          rc = shout_send_raw(s.get(), data.data(), data.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::_Exit(rc == SHOUTERR_SOCKET ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- metadata requests -----------------------------------------------------

MetadataPtr SongMetadata() {
  MetadataPtr m(shout_metadata_new());
  EXPECT_EQ(shout_metadata_add(m.get(), "song", "Artist - Title"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_metadata_add(m.get(), "charset", "UTF-8"), SHOUTERR_SUCCESS);
  return m;
}

constexpr const char* kSongPairs = "song=Artist%20%2d%20Title&charset=UTF%2d8";

TEST(ShoutLib, MetadataRequestByProtocol) {
  const struct {
    unsigned protocol;
    bool user;
    std::string request;
  } cases[] = {
      {SHOUT_PROTOCOL_HTTP, true,
       std::string("GET /admin/metadata?mode=updinfo&mount=%2flive&") + kSongPairs + " HTTP/1.0\r\n"},
      {SHOUT_PROTOCOL_HTTP_XSL, true,
       std::string("GET /admin/metadata.xsl?mode=updinfo&mount=%2flive&") + kSongPairs + " HTTP/1.0\r\n"},
      {SHOUT_PROTOCOL_HTTP_XSL, false,
       std::string("GET /admin/metadata.xsl?mode=updinfo&mount=%2flive&") + kSongPairs + " HTTP/1.0\r\n"},
      {SHOUT_PROTOCOL_ICY, true,
       std::string("GET /admin.cgi?mode=updinfo&pass=hackme&") + kSongPairs + " HTTP/1.0\r\n"},
      {SHOUT_PROTOCOL_XAUDIOCAST, true,
       std::string("GET /admin.cgi?mode=updinfo&pass=hackme&mount=%2flive&") + kSongPairs + " HTTP/1.0\r\n"},
      {SHOUT_PROTOCOL_ROARAUDIO, true,
       std::string("GET /admin.cgi?mode=updinfo&pass=hackme&mount=%2flive&") + kSongPairs + " HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n")});
    ShoutPtr s = NewHandle(server.Port(), c.protocol);
    if (!c.user) {
      EXPECT_EQ(shout_set_user(s.get(), nullptr), SHOUTERR_MALLOC);  // clears it
    }
    bool http = c.protocol == SHOUT_PROTOCOL_HTTP || c.protocol == SHOUT_PROTOCOL_HTTP_XSL;
    std::string expected = c.request + "User-Agent: TestAgent/1" +
                           (c.protocol == SHOUT_PROTOCOL_ICY ? " (Mozilla compatible)" : "") + "\r\n" +
                           HostLine(server.Port()) + (http && c.user ? kBasicAuth : "") + "\r\n";
    // The last error stays as it was.
    EXPECT_EQ(shout_set_protocol(s.get(), 7), SHOUTERR_UNSUPPORTED);
    MetadataPtr m = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_SUCCESS) << c.request;
    EXPECT_EQ(server.Received(0), expected);
    EXPECT_STREQ(shout_get_metadata_answer(s.get()), "HTTP/1.0 200 OK");
    EXPECT_EQ(shout_get_errno(s.get()), SHOUTERR_UNSUPPORTED);
  }
}

TEST(ShoutLib, MetadataKeepsRepeatedNamesInOrder) {
  ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP_XSL);
  MetadataPtr m(shout_metadata_new());
  EXPECT_EQ(shout_metadata_add(m.get(), "title", "T1"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_metadata_add(m.get(), "artist", "A"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_metadata_add(m.get(), "title", "T2"), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_metadata_add(m.get(), "flag", nullptr), SHOUTERR_SUCCESS);
  EXPECT_EQ(shout_metadata_add(m.get(), nullptr, "x"), SHOUTERR_INSANE);
  EXPECT_EQ(shout_metadata_add(nullptr, "x", "x"), SHOUTERR_INSANE);
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_SUCCESS);
  EXPECT_EQ(
      server.Received(0).rfind(
          "GET /admin/metadata.xsl?mode=updinfo&mount=%2flive&title=T1&artist=A&title=T2&flag HTTP/1.0\r\n",
          0),
      0u)
      << server.Received(0);
}

TEST(ShoutLib, MetadataAnswerLine) {
  const std::string longLine = "HTTP/1.0 200 " + std::string(187, 'x');
  const struct {
    unsigned protocol;
    std::string reply;
    int result;
    std::string answer;
  } cases[] = {
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 200 OK\r\n\r\n", SHOUTERR_SUCCESS, "HTTP/1.0 200 OK"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.1 204 No Content\r\n\r\n", SHOUTERR_SUCCESS, "HTTP/1.1 204 No Content"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 401 Unauthorized\r\n\r\n", SHOUTERR_NOLOGIN,
       "HTTP/1.0 401 Unauthorized"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 403 Forbidden\r\n\r\n", SHOUTERR_NOLOGIN, "HTTP/1.0 403 Forbidden"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 302 Found\r\n\r\n", SHOUTERR_METADATA, "HTTP/1.0 302 Found"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 500 Internal\r\n\r\n", SHOUTERR_METADATA, "HTTP/1.0 500 Internal"},
      {SHOUT_PROTOCOL_ICY, "ICY 200 OK\r\n\r\n", SHOUTERR_SUCCESS, "ICY 200 OK"},
      {SHOUT_PROTOCOL_ICY, "OK2\r\n", SHOUTERR_METADATA, "OK2"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0\r\n", SHOUTERR_METADATA, "HTTP/1.0"},
      {SHOUT_PROTOCOL_HTTP, "HTTP/1.0 200 OK", SHOUTERR_SUCCESS, "HTTP/1.0 200 OK"},
      {SHOUT_PROTOCOL_HTTP, longLine + "\r\n", SHOUTERR_SUCCESS, longLine.substr(0, 127)},
      {SHOUT_PROTOCOL_ICY, "", SHOUTERR_SUCCESS, "closed without answer"},
      {SHOUT_PROTOCOL_HTTP, "", SHOUTERR_SOCKET, "no answer"},
      {SHOUT_PROTOCOL_HTTP_XSL, "", SHOUTERR_SOCKET, "no answer"},
      {SHOUT_PROTOCOL_ICY, "\r\nICY 200 OK\r\n", SHOUTERR_SOCKET, "no answer"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server({Answer(c.reply)});
    ShoutPtr s = NewHandle(server.Port(), c.protocol);
    MetadataPtr m = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), m.get()), c.result) << c.reply;
    EXPECT_EQ(shout_get_metadata_answer(s.get()), c.answer) << c.reply;
  }
  EXPECT_STREQ(shout_get_metadata_answer(nullptr), "");
}

TEST(ShoutLib, MetadataRefusedBeforeItCanBeBuilt) {
  uint16_t port = ScriptedTcpServer::UnusedPort();
  const struct {
    unsigned protocol;
    bool mount;
    bool password;
  } cases[] = {
      {SHOUT_PROTOCOL_HTTP, false, true},       {SHOUT_PROTOCOL_HTTP_XSL, false, true},
      {SHOUT_PROTOCOL_ICY, true, false},        {SHOUT_PROTOCOL_XAUDIOCAST, false, true},
      {SHOUT_PROTOCOL_XAUDIOCAST, true, false},
  };
  for (const auto& c : cases) {
    shout_init();
    ShoutPtr s(shout_new());
    EXPECT_EQ(shout_set_tls(s.get(), SHOUT_TLS_DISABLED), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_set_protocol(s.get(), c.protocol), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_set_port(s.get(), port), SHOUTERR_SUCCESS);
    if (c.mount) {
      EXPECT_EQ(shout_set_mount(s.get(), "/live"), SHOUTERR_SUCCESS);
    }
    if (c.password) {
      EXPECT_EQ(shout_set_password(s.get(), "hackme"), SHOUTERR_SUCCESS);
    }
    MetadataPtr m = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_INSANE) << c.protocol;
  }
  MetadataPtr m = SongMetadata();
  EXPECT_EQ(shout_set_metadata(nullptr, m.get()), SHOUTERR_INSANE);
  ShoutPtr s = NewHandle(port, SHOUT_PROTOCOL_HTTP);
  EXPECT_EQ(shout_set_metadata(s.get(), nullptr), SHOUTERR_INSANE);
  // Nobody listens.
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_NOCONNECT);
}

TEST(ShoutLib, MetadataTlsModeComesFromTheSourceConnect) {
  // The default, automatic mode is not known before the stream connected.
  uint16_t port = ScriptedTcpServer::UnusedPort();
  ShoutPtr early = NewHandle(port, SHOUT_PROTOCOL_HTTP_XSL);
  EXPECT_EQ(shout_set_tls(early.get(), SHOUT_TLS_AUTO), SHOUTERR_SUCCESS);
  MetadataPtr m = SongMetadata();
  EXPECT_EQ(shout_set_metadata(early.get(), m.get()), SHOUTERR_INSANE);
  EXPECT_STREQ(shout_get_metadata_answer(early.get()), "");

  // A plain server declines the TLS offer: stream and updates go plain.
  ScriptedTcpServer server({Answer("HTTP/1.0 405 Method Not Allowed\r\n\r\n"),
                            [](Peer& p) {
                              if (p.ReadUntil("\r\n\r\n")) p.Send("HTTP/1.0 200 OK\r\n\r\n");
                              p.Sleep(200);
                            },
                            Answer("HTTP/1.0 200 OK\r\n\r\n")});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP_XSL);
  EXPECT_EQ(shout_set_tls(s.get(), SHOUT_TLS_AUTO), SHOUTERR_SUCCESS);
  ASSERT_EQ(shout_open(s.get()), SHOUTERR_SUCCESS);
  EXPECT_EQ(server.Received(0).rfind("OPTIONS * HTTP/1.1\r\n", 0), 0u) << server.Received(0);
  // The server's capabilities are known by then: the first source request is authorized.
  EXPECT_EQ(server.Received(1).rfind(std::string("SOURCE /live HTTP/1.0\r\n") + kBasicAuth, 0), 0u)
      << server.Received(1);
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_SUCCESS);
  EXPECT_EQ(server.Received(2).rfind("GET /admin/metadata.xsl?mode=updinfo&mount=%2flive&", 0), 0u)
      << server.Received(2);
  EXPECT_EQ(shout_close(s.get()), SHOUTERR_SUCCESS);
  // The mode found stays with the handle after the stream closed: the next
  // update is tried plain (and finds a server that hangs up).
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_SOCKET);
  EXPECT_STREQ(shout_get_metadata_answer(s.get()), "no answer");
}

TEST(ShoutLib, MetadataConnectionIsBound) {
  const struct {
    const char* bindip;
    int result;
  } cases[] = {
      {"127.0.0.4", SHOUTERR_SUCCESS}, {"127.0.0", SHOUTERR_NOCONNECT}, {"1.2.3.x", SHOUTERR_NOCONNECT}};
  for (const auto& c : cases) {
    ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\n\r\n")});
    ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
    EXPECT_EQ(shout_set_bindip(s.get(), c.bindip), SHOUTERR_SUCCESS);
    MetadataPtr m = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), m.get()), c.result) << c.bindip;
    if (c.result == SHOUTERR_SUCCESS) {
      EXPECT_EQ(server.PeerAddress(0).rfind("127.0.0.4:", 0), 0u);
    }
  }
}

// --- metadata over TLS -----------------------------------------------------

// A self-signed certificate for "localhost", made for the test run, as the
// server's identity and as the client's CA file.
class TestCertificate {
 public:
  TestCertificate() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "DNS:localhost"},
                                                      {NID_basic_constraints, "critical,CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    char path[] = "/tmp/shout-lib-test-ca-XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert_);
    fclose(f);
  }
  ~TestCertificate() {
    std::remove(path_.c_str());
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  const std::string& Path() const { return path_; }

  // The TLS server side on an accepted socket: handshake, then the request (kept
  // in request) and the answer.
  void Serve(int fd, const std::string& answer, std::string& request) const {
    // The client may have closed already: a write then must not kill the test
    // process. A SIGPIPE pending on this server thread is dropped when it ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), cert_);
    SSL_CTX_use_PrivateKey(ctx.get(), key_);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl.get()) != 1) return;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl.get());
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string path_;
};

TEST(ShoutLib, MetadataOverTls) {
  TestCertificate certificate;
  const std::string upgradeAnswer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0\r\ncontent-length: 4\r\n\r\nbody";
  const struct {
    int mode;
    bool caFile;
    const char* upgradeReply;  // RFC 2817: the answer to the upgrade request, when not the 101
    int result;
  } cases[] = {
      {SHOUT_TLS_RFC2818, true, nullptr, SHOUTERR_SUCCESS},
      {SHOUT_TLS_RFC2817, true, nullptr, SHOUTERR_SUCCESS},
      {SHOUT_TLS_RFC2818, false, nullptr, SHOUTERR_TLSBADCERT},
      {SHOUT_TLS_RFC2817, true, "HTTP/1.1 400 Bad Request\r\n\r\n", SHOUTERR_SOCKET},
      {SHOUT_TLS_RFC2817, true, "HTTP/1.0 101 Switching Protocols\r\n\r\n", SHOUTERR_SOCKET},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::string secret;
    ScriptedTcpServer server({[&](Peer& p) {
      if (c.mode == SHOUT_TLS_RFC2817) {
        if (!p.ReadUntil("\r\n\r\n")) return;
        p.Send(c.upgradeReply ? c.upgradeReply : upgradeAnswer);
        if (c.upgradeReply) return;
      }
      std::string request;
      certificate.Serve(p.Fd(), "HTTP/1.0 200 OK\r\n\r\n", request);
      std::lock_guard lock(mutex);
      secret = request;
    }});
    ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP_XSL);
    ASSERT_EQ(shout_set_host(s.get(), "localhost"), SHOUTERR_SUCCESS);
    ASSERT_EQ(shout_set_tls(s.get(), c.mode), SHOUTERR_SUCCESS);
    if (c.caFile) {
      ASSERT_EQ(shout_set_ca_file(s.get(), certificate.Path().c_str()), SHOUTERR_SUCCESS);
    }
    MetadataPtr m = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), m.get()), c.result) << c.mode << " " << c.caFile;
    std::string host = "Host: localhost:" + std::to_string(server.Port()) + "\r\n";
    if (c.mode == SHOUT_TLS_RFC2817) {
      EXPECT_EQ(server.Received(0),
                "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: TLS/1.0\r\n" + host + "\r\n");
    }
    if (c.result == SHOUTERR_SUCCESS) {
      server.Stop();
      std::lock_guard lock(mutex);
      EXPECT_EQ(secret, std::string("GET /admin/metadata.xsl?mode=updinfo&mount=%2flive&") + kSongPairs +
                            " HTTP/1.0\r\nUser-Agent: TestAgent/1\r\n" + host + kBasicAuth + "\r\n");
      EXPECT_STREQ(shout_get_metadata_answer(s.get()), "HTTP/1.0 200 OK");
    }
  }
}

// --- time-outs and abort ---------------------------------------------------

// A listener with backlog 0 whose one queued connection is never accepted: the
// next connect hangs in the handshake.
class HangingListener {
 public:
  HangingListener() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_, 0);
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    ok_ = connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~HangingListener() {
    close(filler_);
    close(listen_);
  }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

TEST(ShoutLib, SocketTimeoutSetter) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(shout_sock_set_timeout(fd, 5), 0);
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);
  }
  close(fd);
  EXPECT_EQ(shout_sock_set_timeout(fd, 5), -1);
}

TEST(ShoutLib, MetadataSilentServerTimesOut) {
  ScriptedTcpServer server({ReadAndHold()});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP_XSL);
  MetadataPtr m = SongMetadata();
  auto start = Clock::now();
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_SOCKET);
  int64_t took = MillisSince(start);
  EXPECT_GE(took, 4500);
  EXPECT_LT(took, 7000);
  EXPECT_STREQ(shout_get_metadata_answer(s.get()), "no answer");
}

TEST(ShoutLib, MetadataTricklingServerMeetsTheDeadline) {
  // A byte every 400 ms never lets a single receive time out.
  ScriptedTcpServer server({[](Peer& p) {
    if (!p.ReadUntil("\r\n\r\n")) return;
    while (p.Sleep(400)) p.Send("X");
  }});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  MetadataPtr m = SongMetadata();
  auto start = Clock::now();
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_METADATA);
  int64_t took = MillisSince(start);
  EXPECT_GE(took, 9000);
  EXPECT_LT(took, 12000);
  std::string answer = shout_get_metadata_answer(s.get());
  EXPECT_GE(answer.size(), 20u);
  EXPECT_EQ(answer, std::string(answer.size(), 'X'));
}

TEST(ShoutLib, MetadataConnectTimesOut) {
  HangingListener listener;
  ASSERT_TRUE(listener.Ok());
  ShoutPtr s = NewHandle(listener.Port(), SHOUT_PROTOCOL_HTTP);
  MetadataPtr m = SongMetadata();
  auto start = Clock::now();
  EXPECT_EQ(shout_set_metadata(s.get(), m.get()), SHOUTERR_NOCONNECT);
  int64_t took = MillisSince(start);
  EXPECT_GE(took, 4500);
  EXPECT_LT(took, 7000);
}

TEST(ShoutLib, MetadataAbort) {
  for (unsigned protocol : {SHOUT_PROTOCOL_HTTP, SHOUT_PROTOCOL_ICY}) {
    ScriptedTcpServer server({ReadAndHold()});
    ShoutPtr s = NewHandle(server.Port(), protocol);
    shout_abort_metadata(s.get());  // nothing runs: no effect
    shout_abort_metadata(nullptr);
    MetadataPtr m = SongMetadata();
    std::atomic<int> result{1};
    auto start = Clock::now();
    std::thread request([&] { result = shout_set_metadata(s.get(), m.get()); });
    ASSERT_TRUE(server.WaitConnections(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One request at a time.
    MetadataPtr other = SongMetadata();
    EXPECT_EQ(shout_set_metadata(s.get(), other.get()), SHOUTERR_INSANE);
    shout_abort_metadata(s.get());
    request.join();
    EXPECT_LT(MillisSince(start), 2000);
    // Even for ICY an abort is no "closed without answer".
    EXPECT_EQ(result, SHOUTERR_SOCKET) << protocol;
    EXPECT_STREQ(shout_get_metadata_answer(s.get()), "no answer");
  }
}

TEST(ShoutLib, MetadataAbortEndsAHangingConnect) {
  HangingListener listener;
  ASSERT_TRUE(listener.Ok());
  ShoutPtr s = NewHandle(listener.Port(), SHOUT_PROTOCOL_HTTP);
  MetadataPtr m = SongMetadata();
  std::atomic<int> result{1};
  auto start = Clock::now();
  std::thread request([&] { result = shout_set_metadata(s.get(), m.get()); });
  // An abort before the request has begun does nothing: abort until it ends.
  while (result == 1 && MillisSince(start) < 2000) {
    shout_abort_metadata(s.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  request.join();
  EXPECT_LT(MillisSince(start), 2000);
  EXPECT_EQ(result, SHOUTERR_NOCONNECT);
}

// --- handle lifetime -------------------------------------------------------

TEST(ShoutLib, FreeReleasesHandlesThatNeverConnected) {
  shout_init();
  const std::string big(16384, 'm');
  auto cycle = [&] {
    shout_t* s = shout_new();
    EXPECT_EQ(shout_set_mimetype(s, big.c_str()), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_set_bindip(s, big.c_str()), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_set_host(s, big.c_str()), SHOUTERR_SUCCESS);
    EXPECT_EQ(shout_set_mount(s, big.c_str()), SHOUTERR_SUCCESS);
    shout_free(s);
  };
  cycle();
  size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) cycle();
  size_t after = mallinfo2().uordblks;
  // 200 leaked handles would hold some 13 MB.
  EXPECT_LT(after, before + 256 * 1024);
  shout_free(nullptr);
}

TEST(ShoutLib, FreeClosesAConnectedHandle) {
  std::atomic<bool> closedSeen{false};
  ScriptedTcpServer server({Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), [&closedSeen](Peer& p) {
                              if (p.ReadUntil("\r\n\r\n")) p.Send("HTTP/1.0 200 OK\r\n\r\n");
                              p.ReadUntilClosed(5000);
                              closedSeen = !p.Stopping();
                            }});
  ShoutPtr s = NewHandle(server.Port(), SHOUT_PROTOCOL_HTTP);
  ASSERT_EQ(shout_open(s.get()), SHOUTERR_SUCCESS);
  auto start = Clock::now();
  s.reset();
  while (!closedSeen && MillisSince(start) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(closedSeen);
}

}  // namespace
