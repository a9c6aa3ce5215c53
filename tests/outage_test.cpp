// Streams driven the way a playout host drives them through an outage: audio
// pushed while no connection stands, a clock that restarts, an encoder
// changed on a live stream. Real peers on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/FfTools.h"
#include "support/HttpClient.h"
#include "support/IcecastSuite.h"
#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"
#include "support/ShoutStreams.h"
#include "support/TempDir.h"
#include "support/TsPackets.h"
#include "support/UdpReceiver.h"

namespace {

constexpr int kRate = 48000;

// The peer of a stream that is not an Icecast source.
struct Peer {
  enum Kind { kUdp, kFolder } kind;

  Peer(Kind k)
      : kind(k),
        receiver(k == kUdp ? std::make_unique<UdpReceiver>("127.0.0.1", FreeUdpPortPair()) : nullptr) {
    settings = LoopbackSettings(receiver ? receiver->Port() : 0, RATE_48K, 128000);
    if (kind == kFolder) {
      folderText = folder.Path();
      settings.host = folderText.c_str();
      settings.mount = "radio";
      settings.segmentDuration = 1.0;
    }
  }

  std::unique_ptr<UdpReceiver> receiver;
  TempDir folder;
  std::string folderText;
  StreamSettings settings;
};

// The lines of the log that tell of a discontinuity of the host's time stamps.
std::vector<std::string> TimeStampLines(LogCapture& log) {
  std::vector<std::string> lines;
  for (const LogLineSeen& l : log.Lines())
    if (l.text.find(": time stamp ") != std::string::npos) lines.push_back(l.text);
  return lines;
}

// Two seconds of audio in frames from `start`, then one second from 0 again,
// as a host whose clock restarts: every push is taken, the stream stays
// streaming, and one line tells of the step.
void PushThroughAClockRestart(ApiStream& s, int64_t start, const char* line) {
  LogCapture log(3);
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
  const int frame = s.FrameSize();
  const StereoTone tone(kRate, static_cast<size_t>(frame));
  for (int64_t done = 0; done < 2 * kRate; done += frame)
    ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), frame, start + done), 0) << s.Status();
  for (int64_t done = 0; done < kRate; done += frame)
    ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), frame, done), 0) << s.Status();
  EXPECT_EQ(s.State(), STATE_STREAMING) << s.Status();
  EXPECT_EQ(TimeStampLines(log), std::vector<std::string>{line});
}

TEST(HostClock, EveryKindKeepsStreamingThroughAStepBack) {
  struct Case {
    const char* name;
    int protocol;
    int encoder;
    Peer::Kind peer;
    int64_t start;  // the first time stamp
    const char* line;
  };
  const Case cases[] = {
      {"udp opus", PROTOCOL_UDP, ENCODER_OPUS, Peer::kUdp, 0,
       "Clock [udp opus]: time stamp 0 jumps 2 s back, continuing from 96000"},
      {"udp vorbis", PROTOCOL_UDP, ENCODER_VORBIS, Peer::kUdp, 0,
       "Clock [udp vorbis]: time stamp 0 jumps 2 s back, continuing from 96000"},
      {"udp flac", PROTOCOL_UDP, ENCODER_FLAC, Peer::kUdp, 0,
       "Clock [udp flac]: time stamp 0 jumps 2.016 s back, continuing from 96768"},
      {"udp aac", PROTOCOL_UDP, ENCODER_AAC, Peer::kUdp, 0,
       "Clock [udp aac]: time stamp 0 jumps 2.00533 s back, continuing from 96256"},
      {"rtp opus", PROTOCOL_RTP, ENCODER_OPUS, Peer::kUdp, 0,
       "Clock [rtp opus]: time stamp 0 jumps 2 s back, continuing from 96000"},
      {"udp_mpegts mp2", PROTOCOL_UDP_MPEGTS, ENCODER_MP2, Peer::kUdp, 0,
       "Clock [udp_mpegts mp2]: time stamp 0 jumps 2.016 s back, continuing from 96768"},
      // The close's trailer used to write clock references without end after this.
      {"udp_mpegts mp2 from 2^40", PROTOCOL_UDP_MPEGTS, ENCODER_MP2, Peer::kUdp, int64_t{1} << 40,
       "Clock [udp_mpegts mp2]: time stamp 0 jumps 2.29065e+07 s back, continuing from 1099511724544"},
      {"hls_file aac", PROTOCOL_HLS_FILE, ENCODER_AAC, Peer::kFolder, 0,
       "Clock [hls_file aac]: time stamp 0 jumps 2.00533 s back, continuing from 96256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    ApiStream s(c.protocol, "Clock");
    ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
    if (c.encoder == ENCODER_FLAC) peer.settings.bitrate = 0;
    ASSERT_TRUE(s.Apply(peer.settings)) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    PushThroughAClockRestart(s, c.start, c.line);
    EXPECT_TRUE(s.Close());
    if (!peer.receiver) continue;
    peer.receiver->Stop();
    EXPECT_GT(peer.receiver->Count(), 0u);
    if (c.protocol != PROTOCOL_UDP_MPEGTS) continue;
    // What reached the receiver goes on in time through the step.
    int64_t last = -1;
    size_t audio = 0;
    for (const TsPes& pes : ScanTransportStream(peer.receiver->Bytes()).pes) {
      if (pes.streamId != 0xC0 || pes.pts < 0) continue;
      EXPECT_GT(pes.pts, last);
      last = pes.pts;
      ++audio;
    }
    EXPECT_GT(audio, 0u);
  }
}

// A new encoder on a stream that sent audio ends its output, trailer and all
// (some muxers free their state only there), and the stream goes on with
// the new one; what the old output held shows under LeakSanitizer.
TEST(EncoderChange, EndsTheOutputThatSentAudioAndBuildsANewOne) {
  struct Case {
    const char* name;
    int protocol;
    int encoder;
    Peer::Kind peer;
  };
  const Case cases[] = {
      {"rtp", PROTOCOL_RTP, ENCODER_MP2, Peer::kUdp},
      {"rtp_mpegts", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, Peer::kUdp},
      {"udp_mpegts", PROTOCOL_UDP_MPEGTS, ENCODER_MP2, Peer::kUdp},
      {"udp", PROTOCOL_UDP, ENCODER_OPUS, Peer::kUdp},
      {"hls_file", PROTOCOL_HLS_FILE, ENCODER_AAC, Peer::kFolder},
  };
  const StereoTone tone(kRate, kRate / 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    ApiStream s(c.protocol, "Change");
    int64_t pts = 0;
    for (int round = 0; round < 4; ++round) {
      if (round > 0) s->Stop(s.Handle());
      ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
      ASSERT_TRUE(s.Apply(peer.settings)) << s.Status();
      ASSERT_TRUE(s.Connect()) << s.Status();
      ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
      ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), pts), 0) << s.Status();
      pts += static_cast<int64_t>(tone.left.size());
    }
    EXPECT_TRUE(s.Close());
    if (!peer.receiver) continue;
    peer.receiver->Stop();
    EXPECT_GT(peer.receiver->Count(), 0u);
  }
}

class IcecastOutage : public IcecastSuite {
 protected:
  // FLAC keeps its default bitrate.
  static StreamSettings Source(const char* mount, int encoder, uint16_t port = 0) {
    return SourceSettings(port ? port : server_->Port(), mount, IcecastServer::kSourcePassword, RATE_48K,
                          encoder == ENCODER_FLAC ? 0 : 128000);
  }
};

struct OggCase {
  const char* name;
  int protocol;
  int encoder;
  const char* mount;
  const char* codec;  // what a listener's copy holds; null: not read (icecast2 gives a
                      // listener of a Vorbis or FLAC mount no bytes within the test's seconds)
};
const OggCase kOggCases[] = {
    {"opus", PROTOCOL_ICECAST2X, ENCODER_OPUS, "/outage.opus", "opus"},
    {"vorbis", PROTOCOL_ICECAST20, ENCODER_VORBIS, "/outage.ogg", nullptr},
    {"flac", PROTOCOL_ICECAST2X, ENCODER_FLAC, "/outage.flac", nullptr},
};

// Audio pushed while no connection stands goes nowhere: no Ogg header is
// made for it (each one used to be made anew and kept, 64 KB a push), the
// stream fails with the first failure's text, and a connect afterwards
// streams audio that a listener decodes.
TEST_F(IcecastOutage, OggAudioOffAConnectionMakesNoHeader) {
  enum Way { kBeforeConnect, kRefusedConnect, kRefusedAfterClose };
  struct WayCase {
    const char* name;
    Way way;
    const char* status;
  };
  const WayCase ways[] = {
      {"before the connect", kBeforeConnect, "Failed to send data"},
      {"after a refused connect", kRefusedConnect, "Couldn't connect"},
      {"after close, new settings and a refused connect", kRefusedAfterClose, "Couldn't connect"},
  };
  for (const OggCase& c : kOggCases) {
    for (const WayCase& w : ways) {
      SCOPED_TRACE(std::string(c.name) + " " + w.name);
      const uint16_t unused = ScriptedTcpServer::UnusedPort();
      ApiStream s(c.protocol, "Off");
      ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
      const int frame = [&] {
        EXPECT_TRUE(s.Apply(Source(c.mount, c.encoder, w.way == kBeforeConnect ? 0 : unused))) << s.Status();
        return s.FrameSize();
      }();
      const StereoTone tone(kRate, static_cast<size_t>(frame) * 2);
      if (w.way == kRefusedAfterClose) {
        ASSERT_TRUE(s.Apply(Source(c.mount, c.encoder))) << s.Status();
        ASSERT_TRUE(s.Connect()) << s.Status();
        ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
        ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0), 0) << s.Status();
        ASSERT_TRUE(s.Close());
        ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
        ASSERT_TRUE(s.Apply(Source(c.mount, c.encoder, unused))) << s.Status();
      }
      if (w.way != kBeforeConnect) {
        EXPECT_FALSE(s.Connect());
      }

      // The encoder may hold its first frames back: the first packet fails
      // the stream, and every push after it is refused.
      LogCapture log;
      int pushes = 0;
      for (int r = 0; r == 0 && pushes < 400; ++pushes)
        r = s.Push(tone.left.data(), tone.right.data(), frame, int64_t{pushes} * frame);
      ASSERT_LT(pushes, 400);
      for (int i = 0; i < 200; ++i, ++pushes)
        ASSERT_LT(s.Push(tone.left.data(), tone.right.data(), frame, int64_t{pushes} * frame), 0);
      EXPECT_EQ(s.State(), STATE_FAILED);
      EXPECT_EQ(s.Status(), w.status);
      for (const LogLineSeen& l : log.Lines()) {
        EXPECT_EQ(l.text.find("avformat_write_header"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("shout_send"), std::string::npos) << l.text;
      }
      if (w.way != kBeforeConnect) continue;

      // The output that took no header makes it on the connection.
      ConnectDeadline deadline(5000);
      ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &deadline)) << s.Status() << server_->Logs();
      ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
      auto listener = std::async(std::launch::async, [&] {
        if (!server_->WaitForStat(c.mount, "source_ip") || !c.codec) return HttpReply{};
        return HttpGet(server_->Port(), c.mount, {}, {}, 2000);
      });
      const StereoTone live(kRate, kRate * 3);
      EXPECT_EQ(PushTone(s, live, kRate, 1024, c.codec != nullptr), 0) << s.Status();
      EXPECT_EQ(s.State(), STATE_STREAMING);
      const HttpReply heard = listener.get();
      EXPECT_TRUE(s.Close());
      if (!c.codec) continue;
      ASSERT_EQ(heard.status, 200) << heard.headers;
      const ProbedAudio probed = ProbeAudio(heard.body, {"-f", "ogg"});
      EXPECT_EQ(probed.codec, c.codec) << probed.process.Describe();
    }
  }
}

TEST_F(IcecastOutage, OggStreamsKeepStreamingThroughAClockRestart) {
  const char* lines[] = {
      "Clock [icecast2x opus]: time stamp 0 jumps 2 s back, continuing from 96000",
      "Clock [icecast20 vorbis]: time stamp 0 jumps 2 s back, continuing from 96000",
      "Clock [icecast2x flac]: time stamp 0 jumps 2.016 s back, continuing from 96768",
  };
  for (size_t i = 0; i < std::size(kOggCases); ++i) {
    const OggCase& c = kOggCases[i];
    SCOPED_TRACE(c.name);
    ApiStream s(c.protocol, "Clock");
    ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
    ASSERT_TRUE(s.Apply(Source(c.mount, c.encoder))) << s.Status();
    ConnectDeadline deadline(5000);
    ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &deadline)) << s.Status() << server_->Logs();
    PushThroughAClockRestart(s, 0, lines[i]);
    EXPECT_TRUE(s.Close());
  }
}

}  // namespace
