// RTSP streams published to Debian's ffmpeg listening on loopback (RTP over
// UDP): the copy it writes is read back by ffprobe, and the connect failures
// under the host's time-out callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ApiStream.h"
#include "support/FfmpegListener.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"

namespace {

struct PublishCase {
  const char* name;
  int kind;
  int rateIndex;
  int rate;
  const char* codec;
  bool realTime;  // raw PCM would overrun the receiver's socket buffer otherwise
};

const PublishCase kPublishCases[] = {
    {"Mp3", ENCODER_MP3, RATE_44K1, 44100, "mp3", false},
    {"Aac", ENCODER_AAC, RATE_48K, 48000, "aac", false},
    {"S16be", ENCODER_S16BE, RATE_44K1, 44100, "pcm_s16be", true},
};

class RtspPublish : public ::testing::TestWithParam<PublishCase> {};

// The session description names the stream with the fixed title; a title
// sent while the stream runs never reaches the server.
TEST_P(RtspPublish, ReceivedByFfmpeg) {
  const PublishCase& c = GetParam();
  const uint16_t port = ScriptedTcpServer::UnusedPort();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  FfmpegListener listener({"-rtsp_flags", "listen", "-timeout", "20"}, url, "out.mka");
  ASSERT_TRUE(listener.WaitListening(port)) << listener.Log();

  ApiStream s(PROTOCOL_RTSP, "Publish");
  ASSERT_TRUE(s.SetEncoder(c.kind));
  StreamSettings settings = LoopbackSettings(port, c.rateIndex);
  settings.mount = "live";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();
  EXPECT_EQ(s.State(), STATE_CONNECTED);
  ASSERT_TRUE(s->UpdateMetadata(s.Handle(), "<metadata><compact_song>Band - Song</compact_song></metadata>"));
  const StereoTone tone(c.rate, static_cast<size_t>(c.rate) * 2);
  ASSERT_EQ(PushTone(s, tone, c.rate, 1024, c.realTime), 0) << s.Status();
  EXPECT_TRUE(s.Close());
  ASSERT_TRUE(listener.WaitEnded()) << listener.Log();

  const ProcessResult p = listener.Probe();
  ASSERT_TRUE(p.Ok()) << p.Describe() << listener.Log();
  EXPECT_EQ(ProbeValue(p.out, "codec_name"), c.codec);
  EXPECT_EQ(std::atoi(ProbeValue(p.out, "sample_rate").c_str()), c.rate);
  EXPECT_EQ(std::atoi(ProbeValue(p.out, "channels").c_str()), 2);
  const double duration = std::atof(ProbeValue(p.out, "duration").c_str());
  EXPECT_GT(duration, 1.8) << p.out;
  EXPECT_LT(duration, 2.3) << p.out;
  EXPECT_EQ(ProbeValue(p.out, "TAG:title"), "TALVEX Stream") << p.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RtspPublish, ::testing::ValuesIn(kPublishCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  int callback;  // -1: none; else what it answers
  const char* status;
  const char* log;
};

const RefusedCase kRefusedCases[] = {
    {"WithoutCallback", -1, "connect failed",
     "Refused [rtsp aac]: avformat_write_header failed (-111: Connection refused)"},
    {"CallbackFalse", 0, "connect failed",
     "Refused [rtsp aac]: avformat_write_header failed (-111: Connection refused)"},
    // The callback's answer ends the connect before the refusal arrives.
    {"CallbackTrue", 1, "connect time-out",
     "Refused [rtsp aac]: avformat_write_header failed (-1414092869: Immediate exit requested)"},
};

class RtspRefused : public ::testing::TestWithParam<RefusedCase> {};

// The muxer opens its connection in the header write, so a refusal is a
// failed header, and the host's callback is heard there too.
TEST_P(RtspRefused, StateAndText) {
  const RefusedCase& c = GetParam();
  LogCapture log(2);
  ApiStream s(PROTOCOL_RTSP, "Refused");
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  StreamSettings settings = LoopbackSettings(ScriptedTcpServer::UnusedPort());
  settings.mount = "live";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  HostTimeout timeout;
  timeout.answer = c.callback;
  EXPECT_FALSE(c.callback < 0 ? s.Connect() : s.Connect(HostTimeout::Callback, &timeout));
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), c.status);
  EXPECT_TRUE(log.Contains(c.log)) << c.log;
  EXPECT_TRUE(s.Close());
  EXPECT_EQ(s.State(), STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtspRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that accepts and never answers: the host's callback ends the wait
// inside the header write.
TEST(RtspSilentServer, HostCallbackEndsTheWait) {
  ScriptedTcpServer server({[](ScriptedTcpServer::Peer& peer) { peer.Hold(); }});
  ApiStream s(PROTOCOL_RTSP, "Silent");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  StreamSettings settings = LoopbackSettings(server.Port(), RATE_44K1);
  settings.mount = "live";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  HostTimeout timeout;
  timeout.answer = 1;
  timeout.after = 5;
  EXPECT_FALSE(s.Connect(HostTimeout::Callback, &timeout));
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), "connect time-out");
  EXPECT_GT(timeout.calls, 5);
  EXPECT_TRUE(server.WaitConnections(1));
}

}  // namespace
