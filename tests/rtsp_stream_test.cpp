// RTSP streams published to Debian's ffmpeg listening on loopback (RTP over
// UDP): the copy it writes is read back by ffprobe, and the connect failures
// under the host's time-out callback.
#include <gtest/gtest.h>

#include <string>

#include "support/ApiStream.h"
#include "support/FfmpegPublish.h"

namespace {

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
  const PublishTarget rtsp{
      PROTOCOL_RTSP, "rtsp", "live", {"-rtsp_flags", "listen", "-timeout", "20"}, "out.mka"};
  ProcessResult p;
  ASSERT_NO_FATAL_FAILURE(PublishTwoSeconds(rtsp, "Publish", c.kind, c.rateIndex,
                                            "<metadata><compact_song>Band - Song</compact_song></metadata>",
                                            c.realTime, p));
  ExpectTwoSecondsOfStereo(p, c.codec, c.rate);
  EXPECT_EQ(ProbeValue(p.out, "TAG:title"), "TALVEX Stream") << p.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RtspPublish, ::testing::ValuesIn(kPublishCases),
                         [](const auto& info) { return std::string(info.param.name); });

const RefusedCase kRefusedCases[] = {
    {"WithoutCallback", -1, "connect failed: Connection refused (peer 127.0.0.1:PORT)",
     "Refused [rtsp aac]: avformat_write_header failed (-111: Connection refused)"},
    {"CallbackFalse", 0, "connect failed: Connection refused (peer 127.0.0.1:PORT)",
     "Refused [rtsp aac]: avformat_write_header failed (-111: Connection refused)"},
    // The callback's answer ends the connect before the refusal arrives.
    {"CallbackTrue", 1, "connect time-out",
     "Refused [rtsp aac]: avformat_write_header failed (-1414092869: Immediate exit requested)"},
};

class RtspRefused : public ::testing::TestWithParam<RefusedCase> {};

// The muxer opens its connection in the header write, so a refusal is a
// failed header, and the host's callback is heard there too. The status
// keeps the words of a failed connect and says why (it used to end there).
TEST_P(RtspRefused, StateAndText) { ExpectConnectRefused(PROTOCOL_RTSP, "live", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, RtspRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that accepts and never answers: the host's callback ends the wait
// inside the header write.
TEST(RtspSilentServer, HostCallbackEndsTheWait) { ExpectSilentServerTimesOut(PROTOCOL_RTSP, "live"); }

}  // namespace
