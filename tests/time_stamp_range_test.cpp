// A host's time stamps at and across both ends of the 64-bit range, on every
// kind that streams to a loopback receiver or a folder: each push is taken,
// the stream keeps streaming, and the clock on the wire never steps back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ApiStream.h"
#include "support/FecPackets.h"
#include "support/ScriptedTcpServer.h"
#include "support/ShoutStreams.h"
#include "support/TempDir.h"
#include "support/TsPackets.h"
#include "support/UdpReceiver.h"
#include "support/WrappingClock.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kRtpHeader = 12;

// One push per frame: a started timeline, a jump to the lowest time stamp,
// one just below the highest that runs across it, and back to 0. Each stretch
// is long enough for several packets of the muxers that gather frames.
constexpr int kPushesPerStretch = 8;
std::vector<int64_t> PushTimes(int frame) {
  std::vector<int64_t> times;
  for (int64_t start : {int64_t{0}, kMin, kMax - 10, int64_t{0}})
    for (int k = 0; k < kPushesPerStretch; ++k) times.push_back(ClockAfter(start, int64_t{k} * frame));
  return times;
}

// What the wire carries of the muxer's clock: nothing, RTP time stamps,
// transport-stream PES times, or both.
enum Wire { kNoClock = 0, kRtpClock = 1, kTsClock = 2 };

struct RangeCase {
  int protocol;
  int kind;
  int rateIndex;
  int bitrate;  // 0: the settings default
  int wire;
};

const RangeCase kCases[] = {
    {PROTOCOL_UDP, ENCODER_OPUS, RATE_48K, 96000, kNoClock},
    {PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, 128000, kNoClock},
    {PROTOCOL_UDP, ENCODER_S16BE, RATE_48K, 0, kNoClock},
    {PROTOCOL_UDP_MPEGTS, ENCODER_MP2, RATE_48K, 192000, kTsClock},
    {PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_44K1, 128000, kTsClock},
    {PROTOCOL_RTP, ENCODER_MP3, RATE_44K1, 128000, kRtpClock},
    {PROTOCOL_RTP, ENCODER_OPUS, RATE_48K, 96000, kRtpClock},
    {PROTOCOL_RTP, ENCODER_S24BE, RATE_48K, 0, kRtpClock},
    {PROTOCOL_RTP_MPEGTS, ENCODER_AAC, RATE_48K, 128000, kRtpClock | kTsClock},
    {PROTOCOL_RTP_MPEGTS, ENCODER_SMPTE302M, RATE_48K, 0, kRtpClock | kTsClock},
    {PROTOCOL_ICECAST2X, ENCODER_VORBIS, RATE_44K1, 128000, kNoClock},
    {PROTOCOL_ICECAST20, ENCODER_MP3, RATE_44K1, 128000, kNoClock},
    {PROTOCOL_HLS_FILE, ENCODER_AAC, RATE_48K, 128000, kNoClock},
};

// Where a case's stream goes: a UDP receiver, an accepting HTTP source
// server that takes what it is sent, or a folder.
struct Sink {
  explicit Sink(int protocol) {
    if (protocol == PROTOCOL_ICECAST2X || protocol == PROTOCOL_ICECAST20) {
      auto answer = [](const char* text) {
        return [text](ScriptedTcpServer::Peer& p) {
          if (!p.ReadUntil("\r\n\r\n")) return;
          p.Send(text);
          p.ReadUntilClosed(15000);
        };
      };
      tcp = std::make_unique<ScriptedTcpServer>(std::vector<ScriptedTcpServer::Script>{
          answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), answer("HTTP/1.0 200 OK\r\n\r\n")});
      settings = SourceSettings(tcp->Port(), "/live", "hackme", RATE_48K, 128000);
      settings.tlsVerify = 0;
    } else if (protocol == PROTOCOL_HLS_FILE) {
      settings = LoopbackSettings(0);
      settings.host = folder.c_str();
      settings.mount = "radio";
    } else {
      udp = std::make_unique<UdpReceiver>("127.0.0.1", FreeUdpPortPair());
      settings = LoopbackSettings(udp->Port());
    }
  }
  bool Ok() const { return !udp || udp->Ok(); }

  TempDir dir;
  std::string folder = dir.Path();
  std::unique_ptr<UdpReceiver> udp;
  std::unique_ptr<ScriptedTcpServer> tcp;
  StreamSettings settings;
};

// What the wire's clocks read: how many times, and every step back, as
// "rtp a -> b" or "pes a -> b".
struct WireClock {
  size_t readings = 0;
  std::vector<std::string> back;
};
WireClock ReadClocks(const std::vector<Datagram>& datagrams, int wire) {
  WireClock clock;
  std::vector<std::string>& back = clock.back;
  std::string ts;
  bool first = true;
  uint32_t last = 0;
  for (const Datagram& d : datagrams) {
    const size_t skip = (wire & kRtpClock) ? kRtpHeader : 0;
    if (d.bytes.size() < skip) continue;
    if (wire & kRtpClock) {
      const uint32_t stamp = Rb32(d.bytes, 4);
      // The RTP clock wraps at 32 bits: a step is its distance modulo 2^32.
      if (!first && static_cast<int32_t>(stamp - last) < 0)
        back.push_back("rtp " + std::to_string(last) + " -> " + std::to_string(stamp));
      first = false;
      last = stamp;
      ++clock.readings;
    }
    ts.append(d.bytes.begin() + static_cast<std::ptrdiff_t>(skip), d.bytes.end());
  }
  if (!(wire & kTsClock)) return clock;
  std::map<int, int64_t> lastPts;  // pid -> its last PES time
  for (const TsPes& pes : ScanTransportStream(ts).pes) {
    if (pes.pts < 0) continue;
    if (auto at = lastPts.find(pes.pid); at != lastPts.end() && pes.pts < at->second)
      back.push_back("pes " + std::to_string(at->second) + " -> " + std::to_string(pes.pts));
    lastPts[pes.pid] = pes.pts;
    ++clock.readings;
  }
  return clock;
}

TEST(TimeStampRange, EveryKindStreamsOnAcrossBothEndsOfTheRange) {
  for (const RangeCase& c : kCases) {
    ApiStream s(c.protocol, "Range");
    SCOPED_TRACE(std::string(s->GetProtocolName(c.protocol)) + "/" + s->GetEncoderKindName(c.kind));
    Sink sink(c.protocol);
    ASSERT_TRUE(sink.Ok());
    sink.settings.sampleRateIndex = c.rateIndex;
    if (c.bitrate != 0) sink.settings.bitrate = c.bitrate;
    ASSERT_TRUE(s.SetEncoder(c.kind)) << s.Status();
    ASSERT_TRUE(s.Apply(sink.settings)) << s.Status();
    ConnectDeadline deadline(5000);
    ASSERT_TRUE(s.Connect(&ConnectDeadline::Callback, &deadline)) << s.Status();

    const int frame = s.FrameSize();
    ASSERT_GT(frame, 0);
    const StereoTone tone(s->GetSampleRate(c.rateIndex), static_cast<size_t>(frame));
    for (int64_t pts : PushTimes(frame)) {
      SCOPED_TRACE("time stamp " + std::to_string(pts));
      ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), static_cast<uint64_t>(frame), pts), 0)
          << s.Status();
      ASSERT_NE(s.State(), STATE_FAILED) << s.Status();
    }
    EXPECT_TRUE(s.Close());
    if (!sink.udp) continue;
    sink.udp->Stop();
    const std::vector<Datagram> datagrams = sink.udp->Datagrams();
    EXPECT_FALSE(datagrams.empty());
    const WireClock clock = ReadClocks(datagrams, c.wire);
    EXPECT_EQ(clock.back, std::vector<std::string>());
    if (c.wire != kNoClock) {
      EXPECT_GE(clock.readings, 4u);
    }
  }
}

}  // namespace
