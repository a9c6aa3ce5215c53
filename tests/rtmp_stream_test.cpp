// RTMP streams published to Debian's ffmpeg listening on loopback: the copy it
// writes is read back by ffprobe, and the connect failures under the host's
// time-out callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiStream.h"
#include "support/FfmpegListener.h"
#include "support/FfmpegPublish.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Prerequisite.h"
#include "support/ResolverText.h"
#include "support/ScriptedTcpServer.h"

namespace {

const PublishCase kPublishCases[] = {
    {"Mp3WithGroupMetadata", ENCODER_MP3, RATE_44K1, 44100, "mp3", false,
     "<metadata><title>Outer</title><_rtmp><title>Song</title><artist>Band</artist></_rtmp></metadata>",
     "Song", "Band"},
    {"AacWithCompactSong", ENCODER_AAC, RATE_48K, 48000, "aac", false,
     "<metadata><compact_song>Band - Song</compact_song><adbreak>30</adbreak></metadata>", "Band - Song", ""},
    {"HeAacWithoutMetadata", ENCODER_HEAAC, RATE_44K1, 44100, "aac", false, nullptr, "", ""},
};

const PublishTarget kRtmp{PROTOCOL_RTMP, "rtmp", "app/stream", {"-listen", "1", "-timeout", "20"}, "out.flv"};

class RtmpPublish : public ::testing::TestWithParam<PublishCase> {};

TEST_P(RtmpPublish, ReceivedByFfmpeg) {
  const PublishCase& c = GetParam();
  ProcessResult p;
  ASSERT_NO_FATAL_FAILURE(
      PublishTwoSeconds(kRtmp, "Publish", c.kind, c.rateIndex, c.document, c.realTime, p));
  EXPECT_EQ(ProbeValue(p.out, "format_name"), "flv");
  ExpectTwoSecondsOfStereo(p, c.codec, c.rate);
  EXPECT_EQ(ProbeValue(p.out, "TAG:title"), c.title) << p.out;
  EXPECT_EQ(ProbeValue(p.out, "TAG:artist"), c.artist) << p.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RtmpPublish, ::testing::ValuesIn(kPublishCases),
                         [](const auto& info) { return std::string(info.param.name); });

const RefusedCase kRefusedCases[] = {
    {"WithoutCallback", -1, "Connection refused (peer 127.0.0.1:PORT)"},
    {"CallbackFalse", 0, "Connection refused (peer 127.0.0.1:PORT)"},
    {"CallbackTrue", 1, "connect time-out"},
};

class RtmpRefused : public ::testing::TestWithParam<RefusedCase> {};

// After a refused open the host's callback decides between "connect
// time-out" and the refusal with its peer.
TEST_P(RtmpRefused, StateAndText) { ExpectConnectRefused(PROTOCOL_RTMP, "app/stream", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, RtmpRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server name that does not resolve used to fail the connect with a bare
// "Input/output error"; the resolver's answer depends on the machine's DNS.
TEST(RtmpConnect, UnresolvableNameSaysSo) {
  ApiStream s(PROTOCOL_RTMP, "Unresolved");
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  StreamSettings settings = LoopbackSettings(ScriptedTcpServer::UnusedPort());
  settings.host = "rtmp.invalid";
  settings.mount = "app/stream";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  EXPECT_FALSE(s.Connect());
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_THAT(s.Status(), UnresolvedName("Failed to resolve hostname rtmp.invalid: "));
}

// A server's refusals used to reach the host as "Input/output error" (an
// application the server lacks) and "Operation not permitted" (a stream name
// in use); the host now reads what the server refused, in its own words when
// it sent any.
TEST(RtmpServerRefusal, TheStatusSaysWhatTheServerRefused) {
  if (!NginxRtmp::Available())
    PREREQUISITE_MISSING() << "nginx's RTMP module is not installed (scripts/setup-apt.sh)";
  NginxRtmp server;
  ASSERT_TRUE(server.WaitListening()) << server.Log();
  // The stream name that the second case finds in use.
  ApiStream first(PROTOCOL_RTMP, "First");
  ASSERT_TRUE(first.SetEncoder(ENCODER_AAC));
  StreamSettings settings = LoopbackSettings(server.Port());
  settings.mount = "live/feed";
  ASSERT_TRUE(first.Apply(settings)) << first.Status();
  ASSERT_TRUE(first.Connect()) << first.Status() << server.Log();

  struct Case {
    const char* mount;
    const char* status;
  };
  const Case cases[] = {
      {"nosuchapp/feed", "the RTMP server ended the connection before it accepted the application"},
      {"live/feed", "the RTMP server refused the publish: Already publishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    ApiStream s(PROTOCOL_RTMP, "Refused");
    ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
    settings.mount = c.mount;
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), c.status);
  }
  // The refusals left the first publish alone.
  StereoTone tone(48000, 48000 / 4);
  EXPECT_GE(PushTone(first, tone, 48000, 960, false), 0) << first.Status();
  EXPECT_EQ(first.State(), STATE_CONNECTED);
}

// A host that sends a long title (as title and compact song, 17,000
// characters each): the metadata tag used to go out with a size of 0, after
// which the RTMP layer took every later byte for that tag and sent nothing,
// while PushAudio answered 0. The texts are cut, and the audio arrives.
TEST(RtmpPublishLongTitle, CutAndTheAudioArrives) {
  LogCapture log(3);
  const std::string title(17000, 't');
  const std::string document =
      "<metadata><title>" + title + "</title><compact_song>" + title + "</compact_song></metadata>";
  ProcessResult p;
  ASSERT_NO_FATAL_FAILURE(
      PublishTwoSeconds(kRtmp, "Long", ENCODER_AAC, RATE_48K, document.c_str(), false, p));
  EXPECT_TRUE(log.Contains("Long [rtmp aac]: metadata text title cut from 17000 to 1023 bytes"));
  EXPECT_GT(std::atof(ProbeValue(p.out, "duration").c_str()), 1.8) << p.out;
  EXPECT_EQ(ProbeValue(p.out, "TAG:title"), title.substr(0, 1023));
}

// A server that dies, or stops reading, while audio is pushed: the write
// that fails, or that waits more than 10 s once the socket buffers are full,
// fails the stream (the stall used to hold PushAudio until the server went on).
TEST(RtmpServerFault, FailsTheStream) {
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> statuses;  // the words hosts know and the failure's reason: one of these
  };
  const Case cases[] = {{"Killed",
                         SIGKILL,
                         {"Failed to send data: Broken pipe (peer 127.0.0.1:PORT)",
                          "Failed to send data: Connection reset by peer (peer 127.0.0.1:PORT)"}},
                        {"Stopped", SIGSTOP, {"Failed to send data: write stalled for more than 10 s"}}};
  constexpr auto kBound = std::chrono::seconds(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = ScriptedTcpServer::UnusedPort();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/stream";
    // A small receive buffer, so that a stopped server's socket fills soon.
    FfmpegListener listener({"-listen", "1", "-timeout", "20", "-recv_buffer_size", "4096"}, url, "out.flv");
    ASSERT_TRUE(listener.WaitListening(port)) << listener.Log();
    LogCapture log(2);
    ApiStream s(PROTOCOL_RTMP, "Fault");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
    StreamSettings settings = LoopbackSettings(port, RATE_44K1, 320000);
    settings.mount = "app/stream";
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    const StereoTone tone(44100, 11520);
    int64_t pts = 0;
    ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), pts), 0);
    ASSERT_EQ(kill(listener.Pid(), c.signal), 0);
    // Ends a stall that the module does not end, so the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread resume([&, pid = listener.Pid()] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) kill(pid, SIGCONT);
    });
    // At most 20 minutes of audio, far more than any socket buffer holds.
    int answer = 0;
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 10000 && answer == 0; ++i) {
      pts += static_cast<int64_t>(tone.left.size());
      const auto start = std::chrono::steady_clock::now();
      answer = s.Push(tone.left.data(), tone.right.data(), tone.left.size(), pts);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    resume.join();
    EXPECT_LT(answer, 0);
    EXPECT_EQ(s.State(), STATE_FAILED);
    std::vector<std::string> statuses;
    for (const std::string& status : c.statuses) statuses.push_back(WithPort(status, port));
    EXPECT_THAT(statuses, ::testing::Contains(s.Status()));
    EXPECT_LT(longest, kBound + std::chrono::seconds(5));
    if (c.signal == SIGSTOP) {
      EXPECT_TRUE(log.Contains("Fault [rtmp mp3]: write stalled for more than 10 s"));
      kill(listener.Pid(), SIGCONT);
    }
    s.Close();
  }
}

// A server that accepts and never answers the handshake: the host's callback
// ends the wait, and the stream reports a time-out.
TEST(RtmpSilentServer, HostCallbackEndsTheHandshake) {
  LogCapture log(7);
  ExpectSilentServerTimesOut(PROTOCOL_RTMP, "app/stream");
  EXPECT_TRUE(log.Contains("Silent [rtmp mp3]: timeout detected while sending"));
}

}  // namespace
