// Icecast and Shoutcast v1 streams against a real icecast2: what a listener
// gets back decodes, the server shows the station texts, the source address
// and the title updates, and a wrong password is reported as the server's refusal.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "support/FfTools.h"
#include "support/IcecastSuite.h"
#include "support/LogCapture.h"
#include "support/ShoutStreams.h"

namespace {

constexpr int kStreamSeconds = 5;

using IcecastTest = IcecastSuite;

struct LiveCase {
  const char* name;
  int protocol;
  int encoder;
  const char* mount;  // where listeners find it
  int rateIndex;
  int rate;
  int bitrate;
  std::vector<std::string> probeInput;  // ffmpeg input options for the captured bytes
  const char* codec;
  const char* metadata;  // the document sent while streaming
  const char* title;     // what the server then shows; null: not checked
};

// icecast2 keeps titles in Latin-1 for its listeners, so the UTF-8 titles stay
// within it; a Shoutcast v1 update names no charset, which icecast2 then reads
// as Latin-1, so that title is ASCII.
const LiveCase kLiveCases[] = {
    {"Mp3Icecast20",
     PROTOCOL_ICECAST20,
     ENCODER_MP3,
     "/live.mp3",
     RATE_44K1,
     44100,
     128000,
     {"-f", "mp3"},
     "mp3",
     "<metadata><compact_song>Motörhead - Ace of Spades</compact_song></metadata>",
     "Motörhead - Ace of Spades"},
    {"AacShoutcastV1",
     PROTOCOL_SHOUTCAST_V1,
     ENCODER_AAC,
     IcecastServer::kShoutcastMount,
     RATE_44K1,
     44100,
     128000,
     {"-f", "aac"},
     "aac",
     "<metadata><compact_song>Sigur Ros - Hoppipolla</compact_song></metadata>",
     "Sigur Ros - Hoppipolla"},
    {"HeAacIcecast2xGroup",
     PROTOCOL_ICECAST2X,
     ENCODER_HEAAC,
     "/live.aac",
     RATE_48K,
     48000,
     64000,
     {"-f", "aac"},
     "aac",
     "<metadata><_ice><artist>Björk</artist><title>Jóga</title></_ice></metadata>",
     "Björk - Jóga"},
    // Ogg mounts take their titles from the stream's own comments, not from updates.
    {"OpusIcecast2x",
     PROTOCOL_ICECAST2X,
     ENCODER_OPUS,
     "/live.opus",
     RATE_48K,
     48000,
     96000,
     {"-f", "ogg"},
     "opus",
     nullptr,
     nullptr},
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

struct SeenWhileStreaming {
  std::string serverName, genre, url, isPublic, sourceIp, title;
  bool metadataAccepted = false;
};

class IcecastLiveTest : public IcecastTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(IcecastLiveTest, ListenersDecodeTheStreamAndTheServerShowsItsTexts) {
  const LiveCase& c = GetParam();
  ApiStream s(c.protocol, c.name);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
  StreamSettings settings =
      SourceSettings(server_->Port(), c.mount, IcecastServer::kSourcePassword, c.rateIndex, c.bitrate);
  settings.localAddress = "127.0.0.2";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ConnectDeadline deadline(5000);
  ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &deadline)) << s.Status() << server_->Logs();
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);

  // A listener reads the mount while the audio goes out in real time; the
  // server's statistics and a title update are checked on the side.
  auto listener = std::async(std::launch::async, [&] {
    if (!server_->WaitForStat(c.mount, "source_ip")) return HttpReply{};
    return HttpGet(server_->Port(), c.mount, {}, {}, (kStreamSeconds - 1) * 1000);
  });
  auto side = std::async(std::launch::async, [&] {
    SeenWhileStreaming seen;
    if (!server_->WaitForStat(c.mount, "source_ip")) return seen;
    seen.serverName = server_->SourceStat(c.mount, "server_name");
    seen.genre = server_->SourceStat(c.mount, "genre");
    seen.url = server_->SourceStat(c.mount, "server_url");
    seen.isPublic = server_->SourceStat(c.mount, "public");
    seen.sourceIp = server_->SourceStat(c.mount, "source_ip");
    if (c.metadata) {
      seen.metadataAccepted = s->UpdateMetadata(s.Handle(), c.metadata) != 0;
      server_->WaitForStat(c.mount, "title", c.title);
      seen.title = server_->SourceStat(c.mount, "title");
    }
    return seen;
  });
  const StereoTone tone(c.rate, static_cast<size_t>(c.rate) * kStreamSeconds);
  EXPECT_EQ(PushTone(s, tone, c.rate, 1024, true), 0) << s.Status();
  const SeenWhileStreaming seen = side.get();
  const HttpReply heard = listener.get();
  EXPECT_TRUE(s.Close());

  EXPECT_EQ(seen.serverName, "Loopback Radio");
  EXPECT_EQ(seen.genre, "Test Tones");
  EXPECT_EQ(seen.url, "http://radio.invalid/loopback");
  EXPECT_EQ(seen.isPublic, "1");
  EXPECT_EQ(seen.sourceIp, "127.0.0.2");
  if (c.title) {
    EXPECT_TRUE(seen.metadataAccepted);
    EXPECT_EQ(seen.title, c.title);
  }

  ASSERT_EQ(heard.status, 200) << heard.headers;
  const ProbedAudio probed = ProbeAudio(heard.body, c.probeInput);
  EXPECT_EQ(probed.codec, c.codec) << probed.process.Describe();
  EXPECT_EQ(probed.rate, c.rate);
  EXPECT_EQ(probed.channels, 2);
  const DecodedAudio decoded = DecodeAudio(heard.body, c.probeInput);
  // The listener joined late and left early, but heard seconds of audio.
  EXPECT_GT(decoded.samples, static_cast<uint64_t>(c.rate) * 2) << decoded.process.Describe();
}

INSTANTIATE_TEST_SUITE_P(Kinds, IcecastLiveTest, ::testing::ValuesIn(kLiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  int protocol;
  const char* mount;
  const char* status;  // what the stream then says
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class IcecastRefusalTest : public IcecastTest, public ::testing::WithParamInterface<RefusalCase> {};

// The ICY port closes without a word on a wrong password.
TEST_P(IcecastRefusalTest, WrongPasswordIsRefused) {
  const RefusalCase& c = GetParam();
  ApiStream s(c.protocol, c.name);
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3)) << s.Status();
  ASSERT_TRUE(s.Apply(SourceSettings(server_->Port(), c.mount, "not-the-password", RATE_44K1, 128000)))
      << s.Status();
  ConnectDeadline deadline(5000);
  EXPECT_FALSE(s.Connect(&ConnectDeadline::Callback, &deadline));
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IcecastRefusalTest,
    ::testing::Values(RefusalCase{"Icecast20", PROTOCOL_ICECAST20, "/refused.mp3", "Login failed"},
                      RefusalCase{"Icecast2x", PROTOCOL_ICECAST2X, "/refused.mp3", "Login failed"},
                      RefusalCase{"ShoutcastV1", PROTOCOL_SHOUTCAST_V1, IcecastServer::kShoutcastMount,
                                  "Server closed the connection before answering"}),
    [](const auto& info) { return std::string(info.param.name); });

// Selects MP3, applies the source settings for `mount` and connects.
::testing::AssertionResult ConnectMp3(ApiStream& s, uint16_t port, const char* mount) {
  if (!s.SetEncoder(ENCODER_MP3) ||
      !s.Apply(SourceSettings(port, mount, IcecastServer::kSourcePassword, RATE_44K1, 128000)))
    return ::testing::AssertionFailure() << "set-up refused: " << s.Status();
  ConnectDeadline deadline(5000);
  if (!s.Connect(&ConnectDeadline::Callback, &deadline))
    return ::testing::AssertionFailure() << "connect refused: " << s.Status();
  return ::testing::AssertionSuccess();
}

TEST_F(IcecastTest, SecondSourceOnABusyMountIsToldTheMountIsInUse) {
  for (int protocol : {PROTOCOL_ICECAST20, PROTOCOL_ICECAST2X}) {
    SCOPED_TRACE(protocol);
    const char* mount = protocol == PROTOCOL_ICECAST20 ? "/busy20.mp3" : "/busy2x.mp3";
    ApiStream first(protocol, "first");
    ASSERT_TRUE(ConnectMp3(first, server_->Port(), mount));
    ASSERT_TRUE(server_->WaitForStat(mount, "source_ip")) << server_->Logs();

    ApiStream second(protocol, "second");
    EXPECT_FALSE(ConnectMp3(second, server_->Port(), mount));
    EXPECT_EQ(second.State(), STATE_FAILED);
    EXPECT_EQ(second.Status(), "Mount point in use");
    EXPECT_TRUE(first.Close());
  }
}

// The ICY port takes the password before it looks at the mount: the second
// source connects, and its first writes find the server's refusal.
TEST_F(IcecastTest, SecondShoutcastV1SourceIsToldTheMountIsInUse) {
  const char* mount = IcecastServer::kShoutcastMount;
  ApiStream first(PROTOCOL_SHOUTCAST_V1, "first");
  ASSERT_TRUE(ConnectMp3(first, server_->Port(), mount));
  ASSERT_EQ(first->StartStreaming(first.Handle()), STATE_CONNECTED);
  const StereoTone tone(44100, 44100 * 3);
  ASSERT_GE(PushPaced(first, tone, 44100, 1024, 0, 44100 / 2).result, 0) << first.Status();
  ASSERT_TRUE(server_->WaitForStat(mount, "source_ip")) << server_->Logs();

  LogCapture log;
  ApiStream second(PROTOCOL_SHOUTCAST_V1, "second");
  ASSERT_TRUE(ConnectMp3(second, server_->Port(), mount));
  ASSERT_EQ(second->StartStreaming(second.Handle()), STATE_CONNECTED);
  const PacedRun refused = PushPaced(second, tone, 44100, 1024, 0, 2 * 44100);
  EXPECT_LT(refused.result, 0);
  EXPECT_EQ(second.State(), STATE_FAILED);
  EXPECT_EQ(second.Status(), "Failed to send data: Mount point in use");
  EXPECT_TRUE(log.Contains("second [shoutcast_v1 mp3]: shout_send failed -14 (Mount point in use)"));
  EXPECT_TRUE(first.Close());
}

// A server of its own, since it goes away and comes back.
struct ReturnCase {
  const char* name;
  int protocol;
  int encoder;
  const char* mount;
  int rate;
  std::vector<std::string> probeInput;  // ffmpeg input options for what a listener gets
  const char* codec;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class IcecastReturnTest : public ::testing::TestWithParam<ReturnCase> {
 protected:
  void SetUp() override {
    if (!ProgramAvailable("icecast2")) PREREQUISITE_MISSING() << "icecast2 is not installed";
  }
};

TEST_P(IcecastReturnTest, ConnectAfterTheServerWentAwayConnectsOnlyOnceItIsBack) {
  const ReturnCase& c = GetParam();
  IcecastServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  ApiStream s(c.protocol, c.name);
  ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
  ASSERT_TRUE(s.Apply(SourceSettings(server.Port(), c.mount, IcecastServer::kSourcePassword,
                                     c.rate == 48000 ? RATE_48K : RATE_44K1, 128000)))
      << s.Status();
  ConnectDeadline first(5000);
  ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &first)) << s.Status() << server.Logs();
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
  const StereoTone tone(c.rate, static_cast<size_t>(c.rate) * 8);
  const size_t second = static_cast<size_t>(c.rate);
  ASSERT_GE(PushPaced(s, tone, c.rate, 1024, 0, second).result, 0) << s.Status();
  ASSERT_TRUE(server.WaitForStat(c.mount, "source_ip")) << server.Logs();

  // The server goes away mid-stream: the pushes find the connection gone.
  server.Stop();
  const PacedRun lost = PushPaced(s, tone, c.rate, 1024, second, 4 * second);
  EXPECT_LT(lost.result, 0);
  EXPECT_EQ(s.State(), STATE_FAILED);

  // While it is down, Connect says so, every time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ConnectDeadline down(3000);
    EXPECT_FALSE(s.Connect(&ConnectDeadline::Callback, &down));
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), "Couldn't connect");
  }

  // Once it is back, the same stream connects again and its audio arrives.
  ASSERT_TRUE(server.Start()) << server.Logs();
  ConnectDeadline back(5000);
  ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &back)) << s.Status() << server.Logs();
  EXPECT_EQ(s.State(), STATE_CONNECTED);
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
  auto listener = std::async(std::launch::async, [&] {
    if (!server.WaitForStat(c.mount, "source_ip")) return HttpReply{};
    return HttpGet(server.Port(), c.mount, {}, {}, 3000);
  });
  const PacedRun again = PushPaced(s, tone, c.rate, 1024, 4 * second, 8 * second);
  EXPECT_GE(again.result, 0) << s.Status();
  EXPECT_EQ(s.State(), STATE_STREAMING);
  const HttpReply heard = listener.get();
  EXPECT_TRUE(s.Close());
  ASSERT_EQ(heard.status, 200) << heard.headers << server.Logs();
  const ProbedAudio probed = ProbeAudio(heard.body, c.probeInput);
  EXPECT_EQ(probed.codec, c.codec) << probed.process.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IcecastReturnTest,
    ::testing::Values(
        ReturnCase{"Icecast20", PROTOCOL_ICECAST20, ENCODER_MP3, "/back.mp3", 44100, {"-f", "mp3"}, "mp3"},
        ReturnCase{
            "Icecast2xOpus", PROTOCOL_ICECAST2X, ENCODER_OPUS, "/back.opus", 48000, {"-f", "ogg"}, "opus"},
        ReturnCase{"ShoutcastV1",
                   PROTOCOL_SHOUTCAST_V1,
                   ENCODER_MP3,
                   IcecastServer::kShoutcastMount,
                   44100,
                   {"-f", "mp3"},
                   "mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IcecastTest, TitleWithBytesThatAreNoUtf8KeepsItsEnd) {
  const char* mount = "/badutf8.mp3";
  // The server keeps titles in Latin-1 and writes U+FFFD as a character reference.
  static constexpr const char* kShown = "Bad &#65533; byte - End";
  ApiStream s(PROTOCOL_ICECAST20, "badutf8");
  ASSERT_TRUE(ConnectMp3(s, server_->Port(), mount));
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
  // The server takes the title in while it reads audio.
  auto seen = std::async(std::launch::async, [&] {
    if (!server_->WaitForStat(mount, "source_ip")) return std::string("(no source)");
    if (!s->UpdateMetadata(s.Handle(),
                           "<metadata><compact_song>Bad \xff byte - End</compact_song></metadata>"))
      return std::string("(refused)");
    server_->WaitForStat(mount, "title", kShown, 3000);
    return server_->SourceStat(mount, "title");
  });
  const StereoTone tone(44100, 44100 * 4);
  EXPECT_EQ(PushTone(s, tone, 44100, 1152, true), 0) << s.Status();
  EXPECT_EQ(seen.get(), kShown);
  EXPECT_TRUE(s.Close());
}

}  // namespace
