// The Shoutcast v2 streamer through the operation table against the Ultravox
// test server: set-up, the handshake the settings turn into, audio that
// ffprobe reads back, connect failures and time-outs, congestion and the
// overflow failure, metadata documents, station logo and album art.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/StreamHandle.h"
#include "support/ApiStream.h"
#include "support/FfTools.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"
#include "support/TempDir.h"
#include "support/UvoxServer.h"
#include "uvox/StreamerShoutv2.h"

namespace {

// Joins host and port as the connect status texts do, for expected texts built around a port known
// only at run time.
std::string Peer(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A Shoutcast v2 stream applied against `port`.
struct Source {
  // The encoder is set before the settings are applied; if it is refused, Apply is not called and
  // applied stays false. The settings hold the pointers given here, not copies, so mount and
  // password must outlive them.
  Source(int encoder, uint16_t port, const char* mount = "7", const char* password = "hackme",
         int rateIndex = RATE_44K1, int bitrate = 128000)
      : stream(PROTOCOL_SHOUTCAST, "sc2") {
    selected = stream.SetEncoder(encoder);
    settings = LoopbackSettings(port, rateIndex, bitrate);
    settings.mount = mount;
    settings.user = "dj";
    settings.password = password;
    settings.name = "Radio";
    settings.genre = "Jazz";
    settings.url = "http://radio.example";
    settings.isPublic = 1;
    settings.agent = "Test Agent";
    applied = selected && stream.Apply(settings);
  }
  ApiStream stream;
  StreamSettings settings{};
  bool selected = false;
  bool applied = false;
};

// A callback that gives up after `limit` polls.
struct PollLimit {
  explicit PollLimit(int n) : limit(n) {}
  // Only calls with a nonzero polling value count, and each sleeps 1 ms, so a limit also sets a
  // least duration. The comparison is strict: with a limit of 200 the 201st polling call answers
  // true, and with 0 the first one does.
  static int Call(void* user, int polling) {
    auto* self = static_cast<PollLimit*>(user);
    if (polling) {
      ++self->polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return self->polls > self->limit;
  }
  int limit;
  std::atomic<int> polls{0};
};

// The limit lives on this stack frame, so the stream may use the callback only until Connect
// returns. The default of 10000 polls at 1 ms or more gives a slow server at least ten seconds.
bool Connect(Source& s, int polls = 10000) {
  PollLimit limit(polls);
  return s.stream.Connect(&PollLimit::Call, &limit);
}

TEST(Shoutv2Setup, TablesAndRefusals) {
  ApiStream s(PROTOCOL_SHOUTCAST, "sc2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), 0x1BFFu);
  EXPECT_EQ(s->GetEncoderMask(s.Handle()), 15u);
  // A refused encoder must leave the stream idle with a reason in its status, and must not stop a
  // supported one from being set afterwards on the same stream.
  EXPECT_FALSE(s.SetEncoder(ENCODER_OPUS));
  EXPECT_EQ(s.State(), STATE_IDLE);
  EXPECT_EQ(s.Status(), "Encoder not supported with this protocol");
  EXPECT_TRUE(s.SetEncoder(ENCODER_MP3));
  EXPECT_EQ(s.State(), STATE_ENCODER_SET);
  // Close on a stream that never connected.
  EXPECT_TRUE(s.Close());
  EXPECT_EQ(s.State(), STATE_IDLE);
}

TEST(Shoutv2Setup, StreamIdFromMount) {
  struct Case {
    const char* mount;
    int32_t id;
  };
  // The number is read as a C literal is, with 0x for hexadecimal and a leading 0 for octal, so
  // 010 gives 8, and text after the digits is ignored. Whatever yields no value from 1 to
  // 2147483647 falls back to id 1: no digits at the start, zero, negative numbers, and 2147483648,
  // one past the largest int32_t.
  for (const Case& c : std::vector<Case>{{"", 1},
                                         {"/stream", 1},
                                         {"7", 7},
                                         {"0x10", 16},
                                         {"010", 8},
                                         {"12abc", 12},
                                         {"2147483647", 2147483647},
                                         {"2147483648", 1},
                                         {"4294967297", 1},
                                         {"0", 1},
                                         {"-5", 1}})
    EXPECT_EQ(CStreamer_shoutv2::StreamIdOf(c.mount), c.id) << c.mount;
}

TEST(Shoutv2Stream, AudioReachesTheServer) {
  struct Case {
    int encoder;
    const char* mime;
    unsigned type;
    const char* codec;
  };
  // Both AAC variants are plain aac to ffprobe, so only the MIME type and the message type tell
  // them apart.
  for (const Case& c : std::vector<Case>{{ENCODER_MP3, "audio/mpeg", 0x7000, "mp3"},
                                         {ENCODER_AAC, "audio/aac", 0x8001, "aac"},
                                         {ENCODER_HEAAC, "audio/aacp", 0x8003, "aac"}}) {
    UvoxServer server({"--user", "dj"});
    ASSERT_NE(server.Port(), 0);
    Source s(c.encoder, server.Port());
    ASSERT_TRUE(s.applied) << s.stream.Status();
    ASSERT_TRUE(Connect(s)) << s.stream.Status();
    EXPECT_EQ(s.stream.State(), STATE_CONNECTED);
    s.stream->StartStreaming(s.stream.Handle());
    const StereoTone tone(44100, 44100 * 2);
    EXPECT_EQ(PushTone(s.stream, tone, 44100, 1024, false), 0) << s.stream.Status();
    EXPECT_EQ(s.stream.State(), STATE_STREAMING);
    const size_t packets = 40;
    ASSERT_TRUE(server.WaitFor([&](const UvoxServer& v) { return v.MessagesOf(c.type).size() >= packets; }))
        << c.mime;
    EXPECT_TRUE(s.stream.Close());
    EXPECT_EQ(s.stream.State(), STATE_IDLE);
    // The records are read only after the message that follows Close has arrived; before that the
    // server may still be taking in audio, and ffprobe would be given a shorter recording.
    ASSERT_TRUE(server.WaitFor([](const UvoxServer& v) { return !v.MessagesOf(0x1005).empty(); })) << c.mime;

    EXPECT_EQ(server.AuthLine(), "sid=7 user=dj password=hackme");
    EXPECT_EQ(server.MessagesOf(0x1040).at(0).payload, c.mime);
    EXPECT_EQ(server.MessagesOf(0x1002).at(0).payload, "128000:128000");
    EXPECT_EQ(server.MessagesOf(0x1100).at(0).payload, "Radio");
    EXPECT_EQ(server.MessagesOf(0x1101).at(0).payload, "Jazz");
    EXPECT_EQ(server.MessagesOf(0x1102).at(0).payload, "http://radio.example");
    EXPECT_EQ(server.MessagesOf(0x1103).at(0).payload, "1");
    const ProbedAudio probed = ProbeAudio(server.Audio());
    EXPECT_EQ(probed.codec, c.codec) << probed.process.err;
    EXPECT_EQ(probed.rate, 44100);
    EXPECT_EQ(probed.channels, 2);
  }
}

TEST(Shoutv2Connect, Failures) {
  UvoxServer refusing;                      // expects another password
  UvoxServer silent({"--raw", "Cipher="});  // takes the request, never answers
  ASSERT_NE(refusing.Port(), 0);
  ASSERT_NE(silent.Port(), 0);
  const uint16_t unused = ScriptedTcpServer::UnusedPort();
  struct Case {
    uint16_t port;
    const char* host;
    const char* password;
    int polls;
    std::string status;
  };
  // The silent server is tried with limits of 200 and 0, so giving up on the first polling call
  // must end in the same text as giving up later.
  const std::vector<Case> cases = {
      {refusing.Port(), "127.0.0.1", "wrong", 10000,
       "Server refused our connection: request Authenticate to " + Peer(refusing.Port())},
      {silent.Port(), "127.0.0.1", "hackme", 200, "connect time-out"},
      {silent.Port(), "127.0.0.1", "hackme", 0, "connect time-out"},
      {unused, "127.0.0.1", "hackme", 10000,
       "Socket connection to " + Peer(unused) + " failed: Connection refused"},
      {silent.Port(), "", "hackme", 10000, "Host or Port empty"},
  };
  for (const Case& c : cases) {
    Source s(ENCODER_MP3, c.port, "7", c.password);
    // The constructor has already applied the loopback host, so the case's host needs a second
    // Apply. That succeeds even for an empty host: the refusal is expected from Connect, with the
    // state and the text checked below.
    s.settings.host = c.host;
    ASSERT_TRUE(s.stream.Apply(s.settings)) << c.status;
    PollLimit limit(c.polls);
    EXPECT_FALSE(s.stream.Connect(&PollLimit::Call, &limit)) << c.status;
    EXPECT_EQ(s.stream.State(), STATE_FAILED) << c.status;
    EXPECT_EQ(s.stream.Status(), c.status);
  }
}

// A server that closes the connection cleanly during the handshake fails the
// connect with a text long before the host's deadline, and also without a
// callback (in a forked child, so that a connect that never ends meets the
// alarm; the servers belong to this process and outlive it).
TEST(Shoutv2Connect, ServerClosingDuringTheHandshakeFailsWithAText) {
  // The fast style forks without starting the test program anew, so the child sees the server
  // already running in the parent. The threadsafe style would run the test again from its top in
  // the child. The flag is global, hence the saved value.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const char* request : {"Cipher", "Authenticate", "MimeType"}) {
    UvoxServer server({"--close-at", request});
    ASSERT_NE(server.Port(), 0);
    const std::string expected =
        std::string("Server closed the connection: request ") + request + " to " + Peer(server.Port());
    for (const bool withCallback : {true, false}) {
      // The child reports through its exit code: 0 when all conditions hold, 3 when the settings
      // were not applied, 4 when the connect outcome differs. A connect still hanging after 20
      // seconds dies by SIGALRM, which is no normal exit and so fails ExitedWithCode(0). _Exit
      // skips the destructors, so the child tears nothing down. Without a callback the call count
      // stays 0, and the bound of 1000 matters only for runs with one.
      EXPECT_EXIT(
          {
            alarm(20);
            Source s(ENCODER_MP3, server.Port());
            if (!s.applied) std::_Exit(3);
            HostDeadline deadline;
            deadline.seconds = 10;
            const bool connected =
                s.stream.Connect(withCallback ? &HostDeadline::Callback : nullptr, &deadline);
            std::fprintf(stderr, "status \"%s\" after %d calls\n", s.stream.Status().c_str(), deadline.calls);
            std::_Exit(!connected && s.stream.State() == STATE_FAILED && s.stream.Status() == expected &&
                               deadline.calls < 1000
                           ? 0
                           : 4);
          },
          ::testing::ExitedWithCode(0), "")
          << request << (withCallback ? " with a callback" : " without a callback");
    }
  }
  GTEST_FLAG_SET(death_test_style, style);
}

// A server that takes the first request and never answers is waited on
// between the host's calls, not spun on: the calls stay few until the host's
// deadline ends the connect.
TEST(Shoutv2Connect, SilentServerIsWaitedOnBetweenCallbackCalls) {
  UvoxServer silent({"--raw", "Cipher="});
  ASSERT_NE(silent.Port(), 0);
  Source s(ENCODER_MP3, silent.Port());
  ASSERT_TRUE(s.applied) << s.stream.Status();
  HostDeadline deadline;
  deadline.seconds = 1;
  deadline.Start();
  EXPECT_FALSE(s.stream.Connect(&HostDeadline::Callback, &deadline));
  EXPECT_EQ(s.stream.State(), STATE_FAILED);
  EXPECT_EQ(s.stream.Status(), "connect time-out");
  // Fewer than 5000 calls in one second means more than 0.2 ms between calls on average; a loop
  // that spins would make far more.
  EXPECT_LT(deadline.calls, 5000);
}

TEST(Shoutv2Stream, NakWhileStreamingFailsTheSend) {
  LogCapture log;
  UvoxServer server({"--nak-audio", "3"});
  ASSERT_NE(server.Port(), 0);
  Source s(ENCODER_MP3, server.Port());
  ASSERT_TRUE(s.applied);
  ASSERT_TRUE(Connect(s)) << s.stream.Status();
  s.stream->StartStreaming(s.stream.Handle());
  const StereoTone tone(44100, 44100 * 20);
  EXPECT_LT(PushTone(s.stream, tone, 44100, 1152, true), 0);
  EXPECT_EQ(s.stream.State(), STATE_FAILED);
  EXPECT_TRUE(log.Contains("sc2 [shoutcast mp3]: received NAK:stop from server"));
  EXPECT_TRUE(log.Contains("sc2 [shoutcast mp3]: uvox21 send failed"));
}

TEST(Shoutv2Stream, StalledServerCongestsThenOverflows) {
  LogCapture log;
  UvoxServer server({"--stall", "--receive-buffer", "4096"});
  ASSERT_NE(server.Port(), 0);
  Source s(ENCODER_MP3, server.Port(), "7", "hackme", RATE_44K1, 320000);
  ASSERT_TRUE(s.applied);
  ASSERT_TRUE(Connect(s)) << s.stream.Status();
  s.stream->StartStreaming(s.stream.Handle());
  const StereoTone tone(44100, 44100);
  bool congested = false;
  int r = 0;
  // Bounded: some megabytes of socket buffers and 59 queue chunks at 40 kB/s.
  for (int second = 0; second < 600 && r >= 0; ++second) {
    r = PushTone(s.stream, tone, 44100, 1152, false);
    // Sampled after each second and kept, because congestion is a passing state here: the overflow
    // that ends the loop replaces it with STATE_FAILED.
    congested = congested || s.stream.State() == STATE_CONGESTED;
  }
  EXPECT_TRUE(congested);
  EXPECT_LT(r, 0);
  EXPECT_EQ(s.stream.State(), STATE_FAILED);
  EXPECT_EQ(s.stream.Status(), "Failed to send data: uvox21 overflow buffers");
  EXPECT_TRUE(log.Contains("sc2 [shoutcast mp3]: uvox21 overflow buffers"));
}

TEST(Shoutv2Stream, ServerDeathWithQueuedBytesFailsTheNextSend) {
  LogCapture log;
  UvoxServer server({"--stall", "--receive-buffer", "4096"});
  ASSERT_NE(server.Port(), 0);
  Source s(ENCODER_MP3, server.Port());
  ASSERT_TRUE(s.applied);
  ASSERT_TRUE(Connect(s)) << s.stream.Status();
  s.stream->StartStreaming(s.stream.Handle());
  // Looks past the operation table into the client's queue to see how many bytes wait there. The
  // cast relies on the stream having been made for PROTOCOL_SHOUTCAST. The borrowed pointer is
  // used only before the server is killed, never after the second Apply.
  auto* streamer = static_cast<CStreamer_shoutv2*>(s.stream.Handle()->streamer.get());
  const StereoTone tone(44100, 1152);
  int64_t pts = 0;
  auto push = [&] {
    const int r = s.stream.Push(tone.left.data(), tone.right.data(), 1152, pts);
    pts += 1152;
    return r;
  };
  // Bounded: the socket buffers take some megabytes before the queue starts.
  for (int i = 0; i < 20000 && streamer->client->session->queuedBytes == 0; ++i) ASSERT_GE(push(), 0);
  ASSERT_GT(streamer->client->session->queuedBytes, 0u);

  server.Kill();
  // The reset is there at once on loopback; an encoder frame or two may come
  // out before the encoder hands over the next packet.
  int pushes = 0;
  bool streamingAgain = false;
  // The counter goes up after the failing push as well, so results 0, 0 and -1 end with pushes at
  // 3, the most that is allowed: two pushes may pass and the third has to fail.
  for (int r = 0; r >= 0 && pushes < 200; ++pushes) {
    r = push();
    streamingAgain = streamingAgain || s.stream.State() == STATE_STREAMING;
  }
  EXPECT_LE(pushes, 3);
  EXPECT_FALSE(streamingAgain);
  EXPECT_EQ(s.stream.State(), STATE_FAILED);
  EXPECT_TRUE(log.Contains("sc2 [shoutcast mp3]: uvox21 send failed"));
  EXPECT_FALSE(log.Contains("uvox21 overflow buffers"));

  // The host connects again: the bytes queued for the dead server stay behind.
  UvoxServer next;
  ASSERT_NE(next.Port(), 0);
  s.settings.port = next.Port();
  ASSERT_TRUE(s.stream.Apply(s.settings)) << s.stream.Status();
  ASSERT_TRUE(Connect(s)) << s.stream.Status();
  s.stream->StartStreaming(s.stream.Handle());
  for (int i = 0; i < 40; ++i) ASSERT_GE(push(), 0) << s.stream.Status();
  ASSERT_TRUE(next.WaitFor([](const UvoxServer& v) { return !v.MessagesOf(0x7000).empty(); }));
  EXPECT_EQ(next.Messages().front().type, 0x1009u);  // Cipher, the first request
}

// A stream that is connected and streaming, with the server's record at hand.
struct Live {
  // Assertions that end a test cannot be used in a constructor, so a failure on the way shows as
  // ready staying false, and the tests check it first. If the server has no port, connecting is
  // skipped.
  explicit Live(std::vector<std::string> options = {}) : server(options), source(ENCODER_MP3, server.Port()) {
    ready = server.Port() != 0 && source.applied && Connect(source);
    if (ready) source.stream->StartStreaming(source.stream.Handle());
  }
  // Pushes `blocks` encoder frames.
  void Push(int blocks) {
    const StereoTone tone(44100, 1152);
    for (int i = 0; i < blocks; ++i)
      source.stream.Push(tone.left.data(), tone.right.data(), 1152, pts += 1152);
  }
  // Declared ahead of source: its port is needed to build source, and members are destroyed in
  // reverse order, so the stream goes away while its server still runs.
  UvoxServer server;
  Source source;
  bool ready = false;
  int64_t pts = 0;
};

// Answers the last document, without the six bytes in front of its text. One message is taken as
// the whole document, so longer ones would have to be joined as the image test does.
std::string MetadataOf(const UvoxServer& server) {
  const std::vector<UvoxRecord> m = server.MessagesOf(0x3902);
  return m.empty() ? std::string("(none)") : m.back().payload.substr(6);
}

TEST(Shoutv2Metadata, DocumentsAsSent) {
  struct Case {
    const char* document;
    std::string sent;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n";
  // TENC holds the agent from the settings. Elements inside _shout are sent first, and their TPE1
  // and TIT2 win over artist and title. Otherwise artist and title become TPE1 and TIT2 and
  // compact_song is left out; when both are missing, or a TPE1 stands outside _shout, compact_song
  // becomes TIT2. next_song turns into soon within extension, unless the document brings an
  // extension of its own. An empty document sends an empty root without TENC.
  const std::vector<Case> cases = {
      {"<metadata><artist>A</artist><title>T</title><compact_song>A - T</compact_song></metadata>",
       head + "    <TENC>Test Agent</TENC>\n    <TPE1>A</TPE1>\n    <TIT2>T</TIT2>\n</metadata>\n"},
      {"<metadata><compact_song>A - T</compact_song><album>L</album></metadata>",
       head + "    <TENC>Test Agent</TENC>\n    <TIT2>A - T</TIT2>\n    <TABL>L</TABL>\n</metadata>\n"},
      {"<metadata><TPE1>X</TPE1><artist>A</artist><title>T</title><compact_song>A - "
       "T</compact_song></metadata>",
       head + "    <TENC>Test Agent</TENC>\n    <TIT2>A - T</TIT2>\n</metadata>\n"},
      {"<metadata><_shout><TIT2>S</TIT2><TPE1>P</TPE1></_shout><artist>A</artist><title>T</title></metadata>",
       head + "    <TIT2>S</TIT2>\n    <TPE1>P</TPE1>\n    <TENC>Test Agent</TENC>\n</metadata>\n"},
      // Without an artist the title comes from compact_song.
      {"<metadata><title>T</title><next_song><compact_song>B - U</compact_song></next_song></metadata>",
       head + "    <TENC>Test Agent</TENC>\n    <extension>\n        <soon>B - U</soon>\n"
              "    </extension>\n</metadata>\n"},
      {"<metadata><artist>A</artist><title>T</title><extension/><next_song><compact_song>B - U</compact_song>"
       "</next_song></metadata>",
       head + "    <TENC>Test Agent</TENC>\n    <TPE1>A</TPE1>\n    <TIT2>T</TIT2>\n</metadata>\n"},
      // The document claims UTF-8: bytes that are none become U+FFFD.
      {"<metadata><artist>A\xff</artist><title>T\xc3</title><_shout><X\x80>v</X\x80></_shout></metadata>",
       head + "    <X\xef\xbf\xbd>v</X\xef\xbf\xbd>\n    <TENC>Test Agent</TENC>\n    "
              "<TPE1>A\xef\xbf\xbd</TPE1>\n"
              "    <TIT2>T\xef\xbf\xbd</TIT2>\n</metadata>\n"},
      {"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata />\n"},
  };
  Live live;
  ASSERT_TRUE(live.ready) << live.source.stream.Status();
  for (const Case& c : cases) {
    ASSERT_TRUE(live.source.stream->UpdateMetadata(live.source.stream.Handle(), c.document)) << c.document;
    // Counted after the update, so the wait below is met only by a document that arrives later,
    // with the audio pushed next. One stream serves all cases, and the record keeps the documents
    // of earlier ones.
    const size_t before = live.server.MessagesOf(0x3902).size();
    live.Push(12);
    ASSERT_TRUE(live.server.WaitFor([&](const UvoxServer& v) {
      return v.MessagesOf(0x3902).size() > before;
    })) << c.document;
    EXPECT_EQ(MetadataOf(live.server), c.sent) << c.document;
  }
}

// Depth of the deepest element below `node`, `node` counted as 0.
int DepthBelow(const pugi::xml_node& node) {
  int deepest = 0;
  // The walk keeps its own stack on the heap instead of recursing, so a document nested thousands
  // deep cannot exhaust the call stack. Text nodes are not followed: a root holding only TIT2 with
  // text has depth 1.
  std::vector<std::pair<pugi::xml_node, int>> open{{node, 0}};
  while (!open.empty()) {
    // A copy, not a reference: pop_back destroys the entry and push_back may move the storage.
    const auto [n, depth] = open.back();
    open.pop_back();
    deepest = std::max(deepest, depth);
    for (const pugi::xml_node& child : n.children())
      if (child.type() == pugi::node_element) open.push_back({child, depth + 1});
  }
  return deepest;
}

TEST(Shoutv2Metadata, DeepShoutGroupIsCutAtTheDepthBound) {
  LogCapture log;
  // Some 70 kB of elements nested 10000 deep, with a title beside them.
  constexpr int kDepth = 10000;
  std::string document = "<metadata><_shout><TIT2>Deep</TIT2>";
  for (int i = 0; i < kDepth; ++i) document += "<a>";
  document += "leaf";
  for (int i = 0; i < kDepth; ++i) document += "</a>";
  document += "</_shout></metadata>";
  Live live;
  ASSERT_TRUE(live.ready) << live.source.stream.Status();
  ASSERT_TRUE(live.source.stream->UpdateMetadata(live.source.stream.Handle(), document.c_str()));
  live.Push(12);
  ASSERT_TRUE(live.server.WaitFor([](const UvoxServer& v) { return !v.MessagesOf(0x3902).empty(); }));
  pugi::xml_document sent;
  ASSERT_TRUE(sent.load_string(MetadataOf(live.server).c_str()));
  const pugi::xml_node root = sent.child("metadata");
  EXPECT_STREQ(root.child("TIT2").text().get(), "Deep");
  EXPECT_STREQ(root.child("TENC").text().get(), "Test Agent");
  // The copied groups reach 16 levels below the root, no deeper.
  EXPECT_EQ(DepthBelow(root), 16);
  EXPECT_TRUE(
      log.Contains("sc2 [shoutcast mp3]: metadata nested deeper than 16 levels, deeper elements dropped"));
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Shoutv2Images, LogoAndArtAsSent) {
  TempDir dir;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40000 - 8, 'p');
  // The length is given because the bytes begin with NUL, where a plain C string would end at
  // once.
  const std::string jp2 = std::string("\x00\x00\x00\x0CjP  \r\n\x87\n", 12) + "rest";
  WriteFile(dir.File("logo.png"), png);
  WriteFile(dir.File("art.jp2"), jp2);
  WriteFile(dir.File("art.gif"), "GIF89a....");
  WriteFile(dir.File("art.bmp"), "BM......");
  WriteFile(dir.File("unknown.bin"), "RIFF....WEBP");
  WriteFile(dir.File("empty.png"), "");

  struct Case {
    bool logo;
    std::string path;
    // Types here start at 0x4000 for logos and 0x4100 for album art, and the last digit follows
    // the image format. An empty image goes out under the start value, which art.jp2 uses too.
    unsigned type;
    std::string data;  // empty: an empty image
    std::vector<std::string> logs;
  };
  // An empty path sends an empty image without a log line. An empty or missing file does the same
  // and the call still succeeds, but the log says so.
  const std::vector<Case> cases = {
      {true, dir.File("logo.png"), 0x4001, png, {}},
      {false, dir.File("art.jp2"), 0x4100, jp2, {}},
      {false, dir.File("art.gif"), 0x4103, "GIF89a....", {}},
      {false, dir.File("art.bmp"), 0x4102, "BM......", {}},
      {true, "", 0x4000, "", {}},
      {true, dir.File("empty.png"), 0x4000, "", {"sc2 [shoutcast mp3]: empty station logo file"}},
      {false,
       dir.File("missing.png"),
       0x4100,
       "",
       {"Can not open " + dir.File("missing.png") + " for read: No such file or directory",
        "sc2 [shoutcast mp3]: empty Album Art file"}},
  };
  Live live;
  ASSERT_TRUE(live.ready) << live.source.stream.Status();
  for (const Case& c : cases) {
    LogCapture log;
    // Some types come up twice in the table, 0x4000 and 0x4100, so only messages past this count
    // belong to the case.
    const size_t before = live.server.MessagesOf(c.type).size();
    auto set = c.logo ? live.source.stream->SetStationLogo : live.source.stream->SetAlbumArt;
    EXPECT_TRUE(set(live.source.stream.Handle(), c.path.c_str())) << c.path;
    live.Push(12);
    // Rounds up to whole messages of at most 16371 data bytes: 40000 bytes take (40000 + 16370) /
    // 16371 = 3, and 10 bytes take 1. Empty data would come to 0, yet an empty image is still one
    // message, hence the separate case.
    const size_t fragments = c.data.empty() ? 1 : (c.data.size() + 16370) / 16371;
    ASSERT_TRUE(live.server.WaitFor([&](const UvoxServer& v) {
      return v.MessagesOf(c.type).size() >= before + fragments;
    })) << c.path;
    const std::vector<UvoxRecord> m = live.server.MessagesOf(c.type);
    std::string data;
    for (size_t i = before; i < m.size(); ++i) data += m[i].payload.substr(6);
    EXPECT_EQ(data, c.data) << c.path;
    for (const std::string& line : c.logs) EXPECT_TRUE(log.Contains(line)) << line;
  }
  // An unrecognised file is not handed over.
  auto images = [](const UvoxServer& v) {
    size_t n = 0;
    for (const UvoxRecord& r : v.Messages()) n += r.type >= 0x4000 && r.type < 0x4200;
    return n;
  };
  LogCapture log;
  const size_t imagesBefore = images(live.server);
  const size_t audioBefore = live.server.MessagesOf(0x7000).size();
  EXPECT_TRUE(
      live.source.stream->SetStationLogo(live.source.stream.Handle(), dir.File("unknown.bin").c_str()));
  EXPECT_TRUE(log.Contains("sc2 [shoutcast mp3]: unsupported station logo file format"));
  live.Push(3);
  // The absence of an image cannot be waited for directly. Two more audio packets are awaited
  // instead, so that an image sent with these pushes would have had its chance to arrive.
  ASSERT_TRUE(live.server.WaitFor(
      [&](const UvoxServer& v) { return v.MessagesOf(0x7000).size() >= audioBefore + 2; }));
  EXPECT_EQ(images(live.server), imagesBefore);
}

TEST(Shoutv2Images, WithoutClient) {
  ApiStream s(PROTOCOL_SHOUTCAST, "sc2");
  // No encoder was set and no settings applied. An empty path is accepted on a live stream, so the
  // refusal here comes from the stream's state and not from the argument.
  EXPECT_FALSE(s->SetStationLogo(s.Handle(), ""));
  EXPECT_FALSE(s->UpdateMetadata(s.Handle(), "<metadata/>"));
}

}  // namespace
