// The Ultravox client against the test server on 127.0.0.1: configuration,
// the handshake with its answers and refusals, framing faults, streaming of
// audio, metadata and images, server messages while streaming, and the
// overflow queue of a server that stops reading.
#include <gtest/gtest.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"
#include "support/UvoxServer.h"
#include "uvox/UvoxClient.h"
#include "uvox/UvoxMessage.h"

namespace {

// The test server accepts this password when started without a key of its own; the refusal test
// sends a different one.
constexpr const char* kPassword = "hackme";

// Writes the address the way the client's error messages do, as host:port.
std::string Peer(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The settings the tests vary, with defaults that complete a handshake. The user name is not among
// them: Configure below fixes it to "dj".
struct Options {
  std::string mime = "audio/mpeg";
  std::string name = "Radio";
  std::string genre = "Jazz";
  std::string url = "http://radio.example";
  std::string password = kPassword;
  uint32_t streamId = 7;
};

// Passes the options on with a fixed host, user and bitrate. The 1 near the end comes back as the
// payload of message 0x1103 in the full handshake test.
bool Configure(CUvoxClient& c, uint16_t port, const Options& o = {}) {
  return c.Configure("127.0.0.1", port, o.streamId, "dj", o.password, o.mime, 128000, o.name, o.genre, o.url,
                     1, "");
}

// Drives Connect as the streamer does, bounded in time.
bool DriveConnect(CUvoxClient& c, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Connect()) return true;
    // Connect returns false both while it is still under way and when it has failed. The state
    // tells them apart: UVOX_CLIENT_CONFIGURED means call again, anything else means the attempt
    // is over. Running out of time also returns false, but leaves the state at CONFIGURED.
    if (c.state != UVOX_CLIENT_CONFIGURED) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Reduces records to their type numbers in order of arrival, so a whole exchange can be compared
// at once.
std::vector<unsigned> Types(const std::vector<UvoxRecord>& records) {
  std::vector<unsigned> out;
  for (const UvoxRecord& r : records) out.push_back(r.type);
  return out;
}

// High byte first, as the protocol sends it. The string is built from a list of characters, so
// zero bytes are kept: Word(1) is the two bytes 00 01.
std::string Word(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// The six bytes in front of each metadata or image fragment, with the index counted from 1. The
// second of three fragments of item 1 starts 00 01 00 03 00 02.
std::string FragmentHeader(uint16_t id, uint16_t count, uint16_t index) {
  return Word(id) + Word(count) + Word(index);
}

// The third row has a bad host, port and MIME type at once and gets the MIME type error, so that
// check comes first. It leaves the client idle, while an empty host or port marks the
// configuration as bad. The match is case-sensitive: audio/AAC is refused here, audio/aac is
// accepted in the streaming tests.
TEST(UvoxClientConfigure, Refusals) {
  struct Case {
    std::string host;
    int port;
    std::string mime;
    std::string error;
    UvoxClientState state;
  };
  const std::vector<Case> cases = {
      {"", 8000, "audio/mpeg", "Host or Port empty", UVOX_CLIENT_BAD_CONFIG},
      {"127.0.0.1", 0, "audio/mpeg", "Host or Port empty", UVOX_CLIENT_BAD_CONFIG},
      {"", 0, "audio/AAC", "Unsupported mimetype 'audio/AAC' for shoutcast2", UVOX_CLIENT_IDLE},
      {"127.0.0.1", 8000, "", "Unsupported mimetype '' for shoutcast2", UVOX_CLIENT_IDLE},
  };
  for (const Case& c : cases) {
    CUvoxClient client;
    EXPECT_FALSE(client.Configure(c.host, c.port, 1, "", "", c.mime, 128000, "", "", "", 0, "")) << c.error;
    EXPECT_EQ(client.lastError, c.error);
    EXPECT_EQ(client.state, c.state) << c.error;
    EXPECT_EQ(client.session->connState, UVOX_CONN_CLOSED) << c.error;
  }
}

TEST(UvoxClientHandshake, FullHandshakeAndTerminate) {
  UvoxServer server({"--user", "dj"});
  // Configure refuses port 0, so there is no point in going on without a listening server.
  ASSERT_NE(server.Port(), 0);
  CUvoxClient client;
  ASSERT_TRUE(Configure(client, server.Port()));
  ASSERT_TRUE(DriveConnect(client)) << client.lastError;
  EXPECT_EQ(client.state, UVOX_CLIENT_READY);
  EXPECT_EQ(client.session->bufferSize, 240);
  EXPECT_EQ(client.session->maxPayload, 16377);
  // Connect on a client that is already ready must succeed at once and clear an old error.
  client.lastError = "stale";
  EXPECT_TRUE(client.Connect());
  EXPECT_EQ(client.lastError, "");
  client.Disconnect();
  EXPECT_EQ(client.state, UVOX_CLIENT_IDLE);

  // The server takes in messages at its own pace. Terminate is the last one the client sends, so
  // once it has arrived the list is complete.
  ASSERT_TRUE(server.WaitFor([](const UvoxServer& s) { return !s.MessagesOf(UVOX_MSG_TERMINATE).empty(); }));
  const std::vector<UvoxRecord> m = server.Messages();
  EXPECT_EQ(Types(m), (std::vector<unsigned>{0x1009, 0x1001, 0x1040, 0x1002, 0x1003, 0x1008, 0x1100, 0x1101,
                                             0x1102, 0x1103, 0x1006, 0x1004, 0x1005}));
  EXPECT_EQ(server.AuthLine(), "sid=7 user=dj password=hackme");
  // The indexes below follow the order of the type list above: m[2] is 0x1040, m[3] is 0x1002,
  // m[6] is 0x1100, m[9] is 0x1103 and m[12] is Terminate with no payload.
  EXPECT_EQ(m[2].payload, "audio/mpeg");
  EXPECT_EQ(m[3].payload, "128000:128000");
  EXPECT_EQ(m[6].payload, "Radio");
  EXPECT_EQ(m[9].payload, "1");
  EXPECT_EQ(m[12].payload, "");
}

// Variations that must still end in a ready client, told apart by the messages the server
// received.
TEST(UvoxClientHandshake, AnswersThatStillComplete) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    Options options;
    std::vector<unsigned> types;
  };
  Options noName;
  // An empty name also holds back the genre and URL, although both are set: 0x1100 to 0x1102 are
  // missing from the lists below, while 0x1103 is still sent.
  noName.name = "";
  // StandBy in reply to Authenticate ends the handshake after two messages. In the raw answer the
  // hex reads 5a sync, 00, 1009 class and type, 8000 length (32768), then "ACK:" and 32764 times
  // 66, which is 'f', and the closing 00. 4 + 32764 makes 32768, and the server is given the same
  // run of 'f' as its key.
  const std::vector<Case> cases = {
      {"no ICY name", {}, noName, {0x1009, 0x1001, 0x1040, 0x1002, 0x1003, 0x1008, 0x1103, 0x1006, 0x1004}},
      {"StandBy as the answer to Authenticate", {"--standby-at", "Authenticate"}, {}, {0x1009, 0x1001}},
      {"header and body apart",
       {"--split"},
       noName,
       {0x1009, 0x1001, 0x1040, 0x1002, 0x1003, 0x1008, 0x1103, 0x1006, 0x1004}},
      // A payload of 32768 bytes is the largest one accepted.
      {"largest answer",
       {"--raw", "Cipher=5a0010098000" + std::string("41434b3a") + std::string(2 * 32764, '6') + "00",
        "--key", std::string(32764, 'f')},
       noName,
       {0x1009, 0x1001, 0x1040, 0x1002, 0x1003, 0x1008, 0x1103, 0x1006, 0x1004}},
  };
  for (const Case& c : cases) {
    UvoxServer server(c.server);
    ASSERT_NE(server.Port(), 0);
    CUvoxClient client;
    ASSERT_TRUE(Configure(client, server.Port(), c.options));
    ASSERT_TRUE(DriveConnect(client)) << c.what << ": " << client.lastError;
    client.Disconnect();
    ASSERT_TRUE(
        server.WaitFor([](const UvoxServer& s) { return !s.MessagesOf(UVOX_MSG_TERMINATE).empty(); }));
    std::vector<unsigned> types = c.types;
    // Disconnect adds Terminate to whatever the handshake sent.
    types.push_back(0x1005);
    EXPECT_EQ(Types(server.Messages()), types) << c.what;
  }
}

// Each answer breaks one rule of the framing or the handshake, and must end with an error text,
// the error state and a closed socket.
TEST(UvoxClientHandshake, RefusedAndMalformedAnswers) {
  struct Case {
    std::vector<std::string> server;
    Options options;
    std::string error;  // "%" stands for the peer
  };
  Options badPassword;
  badPassword.password = "wrong";
  // Raw frames are sync 5a, a zero byte, class and type, length, payload and a zero trailer. 2009
  // is class 2 instead of 1, 4f4b is "OK" where "ACK" belongs, and 4a is a wrong sync. The frame
  // with length 8001 has no body, so 32769 must be refused from the header alone. A bare "ACK" has
  // no key after it. A MaxPayload of 6 is no more than a fragment header takes.
  const std::vector<Case> cases = {
      {{"--nak", "MimeType"}, {}, "Server refused our connection: request MimeType to %"},
      {{}, badPassword, "Server refused our connection: request Authenticate to %"},
      {{"--raw", "Cipher=5a002009000341434b00"},
       {},
       "Unexpected answer from server (class:02 type:9) for Cipher"},
      {{"--raw", "Cipher=5a00100900024f4b00"},
       {},
       "Unexpected answer from server: Cipher answer from % (OK)"},
      {{"--raw", "Cipher=4a001009000341434b00"}, {}, "Bad sync word, expecting 0x5A has 0x4a"},
      {{"--raw", "Cipher=5a0010098001"}, {}, "Server announced oversized payload 32769"},
      {{"--raw", "Cipher=5a001009000541434b3a7a01"}, {}, "Bad trailing word, expecting 0x00 has 0x01"},
      {{"--raw", "Cipher=5a001009000341434b00"},
       {},
       "Server replied with unacceptable data: Cipher response payload too short"},
      {{"--max-payload", "6"}, {}, "Server replied with unacceptable data: MaxPayload too small: 6"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    UvoxServer server(c.server);
    ASSERT_NE(server.Port(), 0);
    CUvoxClient client;
    ASSERT_TRUE(Configure(client, server.Port(), c.options));
    EXPECT_FALSE(DriveConnect(client));
    std::string error = c.error;
    // The port is known only once the server runs, so the peer is filled in here.
    if (size_t at = error.find('%'); at != std::string::npos) error.replace(at, 1, Peer(server.Port()));
    EXPECT_EQ(client.lastError, error);
    EXPECT_EQ(client.state, UVOX_CLIENT_ERROR) << error;
    EXPECT_EQ(client.session->socket, -1) << error;
    // Errors while connecting are the caller's to report.
    EXPECT_FALSE(log.Contains(error)) << error;
  }
}

// Nothing listens on the port, so the refusal must end the attempt instead of being retried until
// DriveConnect's limit.
TEST(UvoxClientHandshake, RefusedConnectFailsAtOnce) {
  const uint16_t port = ScriptedTcpServer::UnusedPort();
  CUvoxClient client;
  ASSERT_TRUE(Configure(client, port));
  EXPECT_FALSE(DriveConnect(client));
  EXPECT_EQ(client.lastError, "Socket connection to " + Peer(port) + " failed: Connection refused");
  EXPECT_EQ(client.state, UVOX_CLIENT_ERROR);
}

TEST(UvoxClientHandshake, UnresolvableHost) {
  CUvoxClient client;
  ASSERT_TRUE(
      client.Configure("no-such-host.invalid", 8000, 1, "", "", "audio/mpeg", 128000, "", "", "", 0, ""));
  EXPECT_FALSE(DriveConnect(client));
  // The .invalid domain is reserved and does not resolve. rfind from position 0 is a prefix test,
  // as the resolver's own text after it differs between systems.
  EXPECT_EQ(client.lastError.rfind("Can not resolve hostname no-such-host.invalid: ", 0), 0u)
      << client.lastError;
}

// A connected client with the server's options.
struct Streaming {
  // GoogleTest's ASSERT macros cannot be used in a constructor, so failure shows in ready, which
  // each test asserts first. It stays false if the server has no port or the handshake fails.
  explicit Streaming(std::vector<std::string> options = {}, Options o = {}) : server(options) {
    if (server.Port() == 0) return;
    ready = Configure(client, server.Port(), o) && DriveConnect(client);
  }
  // Declared before the client, so the client is destroyed first, while its server still exists.
  UvoxServer server;
  CUvoxClient client;
  bool ready = false;
};

// The MIME type given to Configure selects the type number of the audio messages; Ogg and Vorbis
// share one.
TEST(UvoxClientStreaming, AudioMessagesOfTheMimeType) {
  struct Case {
    std::string mime;
    unsigned type;
  };
  for (const Case& c : std::vector<Case>{{"audio/mpeg", 0x7000},
                                         {"audio/aac", 0x8001},
                                         {"audio/aacp", 0x8003},
                                         {"audio/ogg", 0x8004},
                                         {"audio/vorbis", 0x8004}}) {
    Options o;
    o.mime = c.mime;
    Streaming s({}, o);
    ASSERT_TRUE(s.ready) << c.mime;
    EXPECT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("abc"), 3));
    // The first block moves the client from ready to streaming.
    EXPECT_EQ(s.client.state, UVOX_CLIENT_STREAMING);
    // A null block of length 0 still goes out as an audio message with an empty payload, which is
    // why three messages are expected for five bytes.
    EXPECT_TRUE(s.client.Send(nullptr, 0));
    EXPECT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("de"), 2));
    ASSERT_TRUE(s.server.WaitFor([&](const UvoxServer& v) { return v.MessagesOf(c.type).size() == 3; }))
        << c.mime;
    EXPECT_EQ(s.server.Audio(), "abcde");
    EXPECT_EQ(s.server.MessagesOf(c.type)[1].payload, "");
  }
}

TEST(UvoxClientStreaming, NotConnected) {
  LogCapture log;
  CUvoxClient client;
  EXPECT_FALSE(client.Send(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_TRUE(log.Contains("uvox21: not connected: "));
}

// The server sends a notice and later a NAK while audio is flowing. Send picks them up: the notice
// is just logged, the NAK is logged and makes that one call return false.
TEST(UvoxClientStreaming, ServerMessagesWhileStreaming) {
  LogCapture log;
  Streaming s({"--notice-audio", "1", "--nak-audio", "3"});
  ASSERT_TRUE(s.ready);
  // Replaces the default "uvox21" in front of the log lines.
  s.client.SetLogName("[s1]");
  const auto* block = reinterpret_cast<const uint8_t*>("abc");
  int sent = 0;
  bool refused = false;
  // The answers arrive at a time the test cannot predict, so it keeps sending until one call is
  // refused. 2000 rounds of 2 ms limit the wait to some four seconds.
  for (int i = 0; i < 2000 && !refused; ++i) {
    if (s.client.Send(block, 3)) {
      ++sent;
    } else {
      refused = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(log.Contains("[s1]: received message ACK:hello from server"));
  EXPECT_TRUE(log.Contains("[s1]: received NAK:stop from server"));
  // The connection stays after a refusal; the refused block was not sent.
  EXPECT_EQ(s.client.state, UVOX_CLIENT_STREAMING);
  EXPECT_TRUE(s.client.Send(block, 3));
  // The accepted blocks plus the one just sent, at 3 bytes each. A refused block that had been
  // sent anyway would make the total too large.
  ASSERT_TRUE(s.server.WaitFor([&](const UvoxServer& v) { return v.Audio().size() == 3u * (sent + 1); }));
}

// Shows how pending items are interleaved with audio. One Send carries at most one metadata or
// image message ahead of its audio, metadata overtakes a logo that is partly sent, and the art
// waits for the logo to finish.
TEST(UvoxClientStreaming, MetadataAndImageFragmentsShareIds) {
  Streaming s;
  ASSERT_TRUE(s.ready);
  ByteBuffer logo;
  ASSERT_TRUE(logo.Reserve(40000));
  // The pattern repeats every 256 bytes, which does not divide the fragment length, so swapped or
  // shifted fragments show in the comparison.
  for (int i = 0; i < 40000; ++i) logo.data[i] = static_cast<uint8_t>(i * 7);
  logo.used = 40000;
  EXPECT_TRUE(s.client.SetStationLogo(logo, UVOX_IMAGE_PNG));
  // An image without data still makes one message holding nothing but the fragment header.
  ByteBuffer empty;
  EXPECT_TRUE(s.client.SetAlbumArt(empty, UVOX_IMAGE_JPEG));
  const auto* block = reinterpret_cast<const uint8_t*>("a");
  ASSERT_TRUE(s.client.Send(block, 1));  // logo 1/3
  pugi::xml_document doc;
  doc.append_child("metadata").append_child("TIT2").text().set("T");
  EXPECT_TRUE(s.client.SetMetadata(doc));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(s.client.Send(block, 1));  // metadata, logo 2/3 and 3/3, art, audio alone

  // Each item is sent before the audio of the same call, so the sixth audio byte proves that the
  // items have arrived too.
  ASSERT_TRUE(s.server.WaitFor([](const UvoxServer& v) { return v.Audio().size() == 6; }));
  const std::vector<UvoxRecord> logoFragments = s.server.MessagesOf(0x4001);
  ASSERT_EQ(logoFragments.size(), 3u);
  // MaxPayload is 16377 and 6 bytes go to the header, leaving 16371 of image. 40000 is 16371 +
  // 16371 + 7258, and 7258 + 6 is 7264.
  const size_t sizes[] = {16377, 16377, 7264};
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logoFragments[i].payload.size(), sizes[i]);
    EXPECT_EQ(logoFragments[i].payload.substr(0, 6), FragmentHeader(1, 3, i + 1));
  }
  EXPECT_EQ(logoFragments[0].payload.substr(6) + logoFragments[1].payload.substr(6) +
                logoFragments[2].payload.substr(6),
            std::string(reinterpret_cast<char*>(logo.data), logo.used));
  const std::vector<UvoxRecord> metadata = s.server.MessagesOf(UVOX_MSG_METADATA_XML);
  ASSERT_EQ(metadata.size(), 1u);
  // The metadata has id 2 although the art was set earlier: ids are given when an item starts to
  // go out, from one counter for metadata and images.
  EXPECT_EQ(
      metadata[0].payload,
      FragmentHeader(2, 1, 1) + "<?xml version=\"1.0\"?>\n<metadata>\n    <TIT2>T</TIT2>\n</metadata>\n");
  const std::vector<UvoxRecord> art = s.server.MessagesOf(0x4100);
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0].payload, FragmentHeader(3, 1, 1));
  // Each pending item went out before an audio message.
  const std::vector<unsigned> types = Types(s.server.Messages());
  // Five item messages and six audio messages make 11; what comes before them is the handshake.
  const std::vector<unsigned> tail(types.end() - 11, types.end());
  EXPECT_EQ(tail, (std::vector<unsigned>{0x4001, 0x7000, 0x3902, 0x7000, 0x4001, 0x7000, 0x4001, 0x7000,
                                         0x4100, 0x7000, 0x7000}));
}

// Ids run from 1 to 32 and then start at 1 again, without using 0. Sending after each SetMetadata
// lets every document go out before the next one is set.
TEST(UvoxClientStreaming, IdsWrapAfterThirtyTwo) {
  Streaming s;
  ASSERT_TRUE(s.ready);
  pugi::xml_document doc;
  doc.append_child("metadata");
  for (int i = 0; i < 33; ++i) {
    s.client.SetMetadata(doc);
    ASSERT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("a"), 1));
  }
  ASSERT_TRUE(
      s.server.WaitFor([](const UvoxServer& v) { return v.MessagesOf(UVOX_MSG_METADATA_XML).size() == 33; }));
  const std::vector<UvoxRecord> m = s.server.MessagesOf(UVOX_MSG_METADATA_XML);
  EXPECT_EQ(m[31].payload.substr(0, 2), Word(32));
  EXPECT_EQ(m[32].payload.substr(0, 2), Word(1));
}

// The setters only store the items; the missing size is noticed when Send comes to them. Each of
// the three is dropped with a log line, and the audio of the same call still goes out, so the
// server sees four audio messages and nothing else.
TEST(UvoxClientStreaming, ItemsWithoutNegotiatedSizesAreDropped) {
  // A StandBy before BufferSize and MaxPayload leaves both at 0.
  LogCapture log;
  Streaming s({"--standby-at", "Authenticate"});
  ASSERT_TRUE(s.ready);
  pugi::xml_document doc;
  doc.append_child("metadata");
  s.client.SetMetadata(doc);
  ByteBuffer empty;
  s.client.SetStationLogo(empty, UVOX_IMAGE_JPEG);
  s.client.SetAlbumArt(empty, UVOX_IMAGE_JPEG);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("a"), 1));
  EXPECT_TRUE(log.Contains("uvox21: metadata payload too big, discarded"));
  EXPECT_TRUE(log.Contains("uvox21: invalid maxpayload 0, discarding station logo"));
  EXPECT_TRUE(log.Contains("uvox21: invalid maxpayload 0, discarding album art"));
  ASSERT_TRUE(s.server.WaitFor([](const UvoxServer& v) { return v.Audio().size() == 4; }));
  EXPECT_EQ(Types(s.server.Messages()),
            (std::vector<unsigned>{0x1009, 0x1001, 0x7000, 0x7000, 0x7000, 0x7000}));
}

TEST(UvoxClientStreaming, SetterHoldingTheLockLeavesTheItemWaiting) {
  Streaming s;
  ASSERT_TRUE(s.ready);
  pugi::xml_document doc;
  doc.append_child("metadata");
  s.client.SetMetadata(doc);
  // Plays the part of a setter in another thread. Send must not wait for this lock: it would hang
  // here, as the unlock comes after it in the same thread.
  s.client.session->pendingLock.lock();
  EXPECT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("a"), 1));
  s.client.session->pendingLock.unlock();
  // With the lock free again, the metadata that was passed over goes out ahead of this block.
  EXPECT_TRUE(s.client.Send(reinterpret_cast<const uint8_t*>("b"), 1));
  ASSERT_TRUE(s.server.WaitFor([](const UvoxServer& v) { return v.Audio().size() == 2; }));
  const std::vector<unsigned> types = Types(s.server.Messages());
  EXPECT_EQ(std::vector<unsigned>(types.end() - 3, types.end()),
            (std::vector<unsigned>{0x7000, 0x3902, 0x7000}));
}

// With a server that does not read, the socket fills first and then the client's queue. Send keeps
// returning true throughout, also for the call that causes the first drop, so the loss shows only
// in GetDroppedChunks.
TEST(UvoxClientStreaming, StalledServerFillsTheQueueUntilADrop) {
  Streaming s({"--stall", "--receive-buffer", "4096"});
  ASSERT_TRUE(s.ready);
  const std::string block(4000, 'm');
  uint32_t highest = 0;
  int calls = 0;
  // Bounded: the socket buffers and 59 chunks take a few megabytes at most.
  for (; calls < 20000 && s.client.GetDroppedChunks() == 0; ++calls) {
    ASSERT_TRUE(
        s.client.Send(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int32_t>(block.size())));
    // Sampled after each call, so the test sees the queue grow and not just its state at the drop.
    highest = std::max(highest, s.client.GetQueueFill());
  }
  EXPECT_EQ(s.client.GetDroppedChunks(), 1u);
  // The drop leaves the queue full rather than emptied.
  EXPECT_EQ(s.client.GetQueueFill(), 100u);
  EXPECT_GE(highest, 60u);
  s.client.Disconnect();
  EXPECT_EQ(s.client.GetQueueFill(), 0u);  // only while streaming
}

}  // namespace
