// UDP and UDP MPEG-TS streams sent on loopback to a receiving socket, as a host
// drives them through the operation table, and read back by Debian's ffprobe
// and ffmpeg and by a transport-stream reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ApiStream.h"
#include "support/FfTools.h"
#include "support/LogCapture.h"
#include "support/ToneRuns.h"
#include "support/TsPackets.h"
#include "support/UdpReceiver.h"

namespace {

struct Sent : ToneSent {
  std::vector<Datagram> datagrams;
};

// Streams `seconds` of tone, paced in real time, to a receiver of its own.
Sent StreamTone(int protocol, int kind, int rateIndex, int bitrate, double seconds, const Adjust& adjust = {},
                const char* name = "Loop") {
  UdpReceiver receiver;
  if (!receiver.Ok()) return Failed<Sent>("no receiving socket");
  ApiStream s(protocol, name);
  Sent r;
  if (!SendTone(s, kind, rateIndex, LoopbackSettings(receiver.Port(), rateIndex, bitrate), adjust, seconds,
                true, r))
    return r;
  receiver.Stop();
  r.bytes = receiver.Bytes();
  r.datagrams = receiver.Datagrams();
  return r;
}

std::vector<std::string> Pcm(const char* format, int rate, int channels) {
  return {"-f", format, "-ar", std::to_string(rate), "-ac", std::to_string(channels)};
}

// Every kind each protocol accepts, at a mix of rates and channel counts.
const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, 44100, CHANNELS_STEREO, 128000, "mp3", {}},
      {PROTOCOL_UDP, ENCODER_AAC, RATE_48K, 48000, CHANNELS_STEREO, 128000, "aac", {}},
      {PROTOCOL_UDP, ENCODER_HEAAC, RATE_44K1, 44100, CHANNELS_STEREO, 64000, "aac", {}},
      {PROTOCOL_UDP, ENCODER_HEAACV2, RATE_48K, 48000, CHANNELS_STEREO, 48000, "aac", {}},
      {PROTOCOL_UDP, ENCODER_OPUS, RATE_48K, 48000, CHANNELS_STEREO, 96000, "opus", {}},
      {PROTOCOL_UDP, ENCODER_VORBIS, RATE_44K1, 44100, CHANNELS_STEREO, 128000, "vorbis", {}},
      {PROTOCOL_UDP, ENCODER_FLAC, RATE_32K, 32000, CHANNELS_STEREO, 0, "flac", {}},
      {PROTOCOL_UDP, ENCODER_MP2, RATE_48K, 48000, CHANNELS_STEREO, 192000, "mp2", {}},
      {PROTOCOL_UDP, ENCODER_S16BE, RATE_44K1, 44100, CHANNELS_STEREO, 0, "pcm_s16be",
       Pcm("s16be", 44100, 2)},
      {PROTOCOL_UDP, ENCODER_S16LE, RATE_22K050, 22050, CHANNELS_MONO, 0, "pcm_s16le",
       Pcm("s16le", 22050, 1)},
      {PROTOCOL_UDP, ENCODER_S24BE, RATE_48K, 48000, CHANNELS_STEREO, 0, "pcm_s24be", Pcm("s24be", 48000, 2)},
      {PROTOCOL_UDP, ENCODER_S24LE, RATE_32K, 32000, CHANNELS_STEREO, 0, "pcm_s24le", Pcm("s24le", 32000, 2)},
      {PROTOCOL_UDP, ENCODER_S32BE, RATE_16K, 16000, CHANNELS_MONO, 0, "pcm_s32be", Pcm("s32be", 16000, 1)},
      {PROTOCOL_UDP, ENCODER_S32LE, RATE_48K, 48000, CHANNELS_STEREO, 0, "pcm_s32le", Pcm("s32le", 48000, 2)},
      {PROTOCOL_UDP, ENCODER_F32BE, RATE_44K1, 44100, CHANNELS_STEREO, 0, "pcm_f32be",
       Pcm("f32be", 44100, 2)},
      {PROTOCOL_UDP, ENCODER_F32LE, RATE_8K, 8000, CHANNELS_MONO, 0, "pcm_f32le", Pcm("f32le", 8000, 1)},
      {PROTOCOL_UDP_MPEGTS, ENCODER_MP3, RATE_48K, 48000, CHANNELS_STEREO, 128000, "mp3", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_44K1, 44100, CHANNELS_STEREO, 128000, "aac", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_HEAAC, RATE_48K, 48000, CHANNELS_STEREO, 64000, "aac", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_HEAACV2, RATE_44K1, 44100, CHANNELS_STEREO, 48000, "aac", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_OPUS, RATE_48K, 48000, CHANNELS_STEREO, 96000, "opus", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_MP2, RATE_32K, 32000, CHANNELS_STEREO, 128000, "mp2", {}},
      {PROTOCOL_UDP_MPEGTS, ENCODER_SMPTE302M, RATE_48K, 48000, CHANNELS_STEREO, 0, "s302m", {}},
  };
  return cases;
}

bool IsPcm(int kind) { return kind >= ENCODER_S16BE && kind <= ENCODER_F32LE; }

TEST(UdpReceive, EveryKindDecodesWholeStreamAtItsRate) {
  const auto& cases = KindCases();
  ExpectEveryKindCovered(cases, {PROTOCOL_UDP, PROTOCOL_UDP_MPEGTS});

  const std::vector<KindResult> results = StreamEveryKind(cases, [](const KindCase& c) -> ToneSent {
    return StreamTone(c.protocol, c.kind, c.rateIndex, c.bitrate, 2.0,
                      [&](StreamSettings& s) { s.channelMode = c.channelMode; });
  });

  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(Name(c));
    const KindResult& r = results[i];
    ASSERT_NO_FATAL_FAILURE(ExpectDecodesAsTheCase(c, r));
    if (IsPcm(c.kind)) {
      // Raw samples arrive whole frame by whole frame; only the last partial frame waits.
      EXPECT_EQ(r.decode.samples, r.sent.pushed / r.sent.frameSize * r.sent.frameSize);
    } else {
      // The encoder's delay and the unfinished last frames stay behind at close.
      EXPECT_LE(r.decode.samples, r.sent.pushed);
      EXPECT_GE(r.decode.samples, r.sent.pushed - 2 * r.sent.frameSize - c.rate / 10);
    }
  }
}

// Plain streams carry the stream title in the format's own tags, as the
// receiver reads them. Their packets carry time stamps although the format
// writes none: without them the media library makes some up and warns (once
// per process, so this holds in a process of its own, as CTest runs it).
TEST(UdpReceive, PlainStreamCarriesStreamTitle) {
  LogCapture log(3);
  const Sent r = StreamTone(PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, 128000, 0.3);
  ASSERT_EQ(r.failure, "");
  EXPECT_FALSE(log.Contains("Encoder did not produce proper pts"));
  const ProcessResult p = RunProcess(
      {"ffprobe", "-v", "error", "-i", "pipe:0", "-show_entries", "format_tags=title", "-of", "default=nw=1"},
      kToolSeconds, r.bytes);
  ASSERT_TRUE(p.Ok()) << p.Describe();
  EXPECT_EQ(ProbeValue(p.out, "TAG:title"), "TALVEX Stream");
}

struct SizeCase {
  const char* name;
  int protocol;
  int kind;
  int rateIndex;
  int payloadSize;  // setting; 0 for none
  size_t largest;   // expected largest datagram
  bool allLargest;  // every datagram has that size
};

// The receiver's view of the payload size: raw PCM fills each datagram exactly,
// the other formats are cut at it, a transport stream goes in whole packets.
TEST(UdpReceive, DatagramSizesFollowThePayloadSize) {
  const SizeCase cases[] = {
      {"flac without payload size: the media library's own 1472", PROTOCOL_UDP, ENCODER_FLAC, RATE_48K, 0,
       1472, false},
      {"flac cut at 500", PROTOCOL_UDP, ENCODER_FLAC, RATE_48K, 500, 500, false},
      {"mp3 cut at the minimum 32", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, 32, 32, false},
      {"s16le default 1036", PROTOCOL_UDP, ENCODER_S16LE, RATE_48K, 0, 1036, true},
      {"s24le frames of 100 samples", PROTOCOL_UDP, ENCODER_S24LE, RATE_48K, 600, 600, true},
      {"s16le at the IPv4 maximum", PROTOCOL_UDP, ENCODER_S16LE, RATE_48K, 65507, 65504, true},
      {"mpegts default: one TS packet each", PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_48K, 0, 188, true},
      {"mpegts seven TS packets", PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_48K, 1316, 1316, false},
  };
  std::vector<std::function<Sent()>> jobs;
  for (const SizeCase& c : cases)
    jobs.push_back([&c] {
      return StreamTone(c.protocol, c.kind, c.rateIndex, 128000, 0.5,
                        [&](StreamSettings& s) { s.payloadSize = c.payloadSize; });
    });
  const std::vector<Sent> results = RunAll(jobs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SizeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Sent& r = results[i];
    ASSERT_EQ(r.failure, "");
    ASSERT_FALSE(r.datagrams.empty());
    size_t largest = 0;
    for (const Datagram& d : r.datagrams) {
      largest = std::max(largest, d.bytes.size());
      if (c.allLargest) {
        EXPECT_EQ(d.bytes.size(), c.largest);
      }
      if (c.protocol == PROTOCOL_UDP_MPEGTS) {
        EXPECT_EQ(d.bytes.size() % 188, 0u);
      }
    }
    EXPECT_EQ(largest, c.largest);
  }
}

// A bare IPv6 literal as host used to end in the URL as udp://::1:PORT, which
// the connect refused ("Invalid argument" on udp, "Input/output error" on rtp).
TEST(UdpReceive, BareIpv6HostReachesTheReceiver) {
  const struct {
    int protocol;
    const char* host;
  } cases[] = {
      {PROTOCOL_UDP, "::1"}, {PROTOCOL_UDP_MPEGTS, "::1"}, {PROTOCOL_RTP, "::1"}, {PROTOCOL_UDP, "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.host);
    UdpReceiver receiver("::1");
    ASSERT_TRUE(receiver.Ok()) << "no IPv6 loopback";
    ApiStream s(c.protocol, "Ipv6");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    StreamSettings settings = LoopbackSettings(receiver.Port());
    settings.host = c.host;
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    StereoTone tone(48000, 4800);
    EXPECT_GE(PushTone(s, tone, 48000, 960, false), 0) << s.Status();
    s.Close();
    receiver.Stop();
    const std::vector<Datagram> got = receiver.Datagrams();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().from, "::1");
  }
}

TEST(UdpReceive, TransportStreamCarriesServiceNameAndProvider) {
  struct Case {
    const char* name;
    const char* description;
    const char* agent;
    const char* serviceName;
    const char* provider;
  };
  const Case cases[] = {
      {"Morning Show", "City Radio", nullptr, "Morning Show", "City Radio"},
      {"", "", nullptr, "TALVEX Relay.WQ", "TALVEX"},
      {nullptr, "Hill FM", "Relay Seven", "Relay Seven", "Hill FM"},
  };
  std::vector<std::function<Sent()>> jobs;
  for (const Case& c : cases)
    jobs.push_back([&c] {
      return StreamTone(PROTOCOL_UDP_MPEGTS, ENCODER_MP2, RATE_48K, 128000, 0.5, [&](StreamSettings& s) {
        s.name = c.name;
        s.description = c.description;
        s.agent = c.agent;
      });
    });
  const std::vector<Sent> results = RunAll(jobs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].serviceName);
    const Sent& r = results[i];
    ASSERT_EQ(r.failure, "");
    const ProcessResult p = ProbePrograms(r.bytes);
    ASSERT_TRUE(p.Ok()) << p.Describe();
    EXPECT_EQ(ProbeValue(p.out, "TAG:service_name"), cases[i].serviceName);
    EXPECT_EQ(ProbeValue(p.out, "TAG:service_provider"), cases[i].provider);
  }
}

TEST(UdpReceive, PesHeadersCarryDataAlignmentOnlyWithTheFlag) {
  struct Case {
    int kind;
    bool align;
  };
  std::vector<Case> cases;
  for (bool align : {true, false})
    for (int kind : {ENCODER_AAC, ENCODER_MP2, ENCODER_SMPTE302M}) cases.push_back({kind, align});
  std::vector<std::function<Sent()>> jobs;
  for (const Case& c : cases)
    jobs.push_back([&c] {
      return StreamTone(PROTOCOL_UDP_MPEGTS, c.kind, RATE_48K, 128000, 0.3,
                        [&](StreamSettings& s) { s.pesDataAlign = c.align; });
    });
  const std::vector<Sent> results = RunAll(jobs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(Api()->GetEncoderKindName(cases[i].kind)) +
                 (cases[i].align ? " with" : " without") + " the flag");
    ASSERT_EQ(results[i].failure, "");
    const TsScan scan = ScanTransportStream(results[i].bytes);
    ASSERT_TRUE(scan.synced);
    ASSERT_FALSE(scan.pes.empty());
    for (const TsPes& pes : scan.pes)
      EXPECT_EQ(pes.flags, cases[i].align ? 0x84 : 0x80) << "PES of stream id " << pes.streamId;
  }
}

// A constant-rate transport stream keeps its program clock behind the
// presentation times only when the mux rate covers what it carries. SMPTE 302M
// carries its full PCM rate while the host leaves the bitrate setting at its
// default: the mux rate must follow the stream, not the setting. Opus left
// variable overshot its bitrate (6.5 kbit/s for 1 kbit/s), and its short PES
// cost more packets than the bitrate tells. The cases with a set mux rate give
// what the setting alone used to give and show what the check finds then.
TEST(UdpReceive, TransportStreamGetsMuxRateOfItsRealRate) {
  struct Case {
    const char* name;
    int kind;
    int bitrate;
    uint32_t muxRate;  // setting; 0 = computed
    bool valid;
  };
  const Case cases[] = {
      {"Computed", ENCODER_SMPTE302M, 0, 0, true},
      {"FromBitrateSetting", ENCODER_SMPTE302M, 0, 10528, false},
      {"OpusAt1000", ENCODER_OPUS, 1000, 0, true},
      {"OpusAt1000WithTheOldRate", ENCODER_OPUS, 1000, 11054, false},
      {"OpusAt64000", ENCODER_OPUS, 64000, 0, true},
  };
  LogCapture log(5);
  std::vector<std::function<Sent()>> jobs;
  for (const Case& c : cases)
    jobs.push_back([&c] {
      return StreamTone(
          PROTOCOL_UDP_MPEGTS, c.kind, RATE_48K, c.bitrate, 2.0,
          [&](StreamSettings& s) { s.muxRate = c.muxRate; }, c.name);
    });
  const std::vector<Sent> results = RunAll(jobs);
  EXPECT_TRUE(log.Contains("Computed [udp_mpegts smpte302m]: Using MPEG-TS mux rate 2848576 (1894 pkt/s)"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(results[i].failure, "");
    const TsScan scan = ScanTransportStream(results[i].bytes);
    ASSERT_TRUE(scan.synced);
    ASSERT_FALSE(scan.pcrs.empty());
    size_t late = 0;
    for (const TsPes& pes : scan.pes)
      if (pes.pts >= 0 && pes.lastPcr > pes.pts) ++late;
    bool muxerComplained = false;
    for (const LogLineSeen& l : log.Lines())
      muxerComplained |= l.text.rfind(std::string(c.name) + " [", 0) == 0 &&
                         l.text.find("dts < pcr, TS is invalid") != std::string::npos;
    EXPECT_EQ(late == 0, c.valid) << late << " of " << scan.pes.size() << " PES behind the program clock";
    EXPECT_EQ(!muxerComplained, c.valid);
    if (c.valid) {
      const DecodedAudio d = DecodeAudio(results[i].bytes);
      EXPECT_TRUE(d.process.Ok()) << d.process.Describe();
    }
  }
}

}  // namespace

namespace {

// A transport stream of a fixed mux rate fills a gap in the time stamps with
// padding at that rate. A forward jump of the host's time stamps up to five
// seconds is kept, with its padding; a longer one is a discontinuity: the
// stream goes on from its last time stamp, with a log line, and sends only
// what the audio needs (a 600 s jump used to send 11.4 MB at once, a jump of
// 2^40 samples never ended).
TEST(UdpReceive, LongForwardJumpOfTheTimeStampsIsADiscontinuity) {
  constexpr int kRate = 48000, kFrame = 1152, kMuxRate = 151603;  // mp2 at 128 kbit/s
  struct Case {
    const char* name;
    int64_t jump;     // samples
    int64_t ptsSpan;  // 90 kHz, from the first audio PES to the last
    size_t maxBytes;  // what reaches the receiver, at most
    const char* log;  // null: none
  };
  const Case cases[] = {
      {"FourSecondsKept", 4 * kRate, 4 * 90000 + 19 * 2160, 5 * kMuxRate / 8, nullptr},
      {"SixHundredSeconds", 600LL * kRate, 19 * 2160, kMuxRate / 8,
       "Jump [udp_mpegts mp2]: time stamp 28811520 jumps 600 s ahead, continuing from 11520"},
      {"TwoToTheFortySamples", int64_t{1} << 40, 19 * 2160, kMuxRate / 8,
       "Jump [udp_mpegts mp2]: time stamp 1099511639296 jumps 2.29065e+07 s ahead, continuing from 11520"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(3);
    UdpReceiver receiver;
    ApiStream s(PROTOCOL_UDP_MPEGTS, "Jump");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    ASSERT_TRUE(s.Apply(LoopbackSettings(receiver.Port(), RATE_48K, 128000))) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    const StereoTone tone(kRate, kFrame);
    int64_t pts = 0;
    for (int i = 0; i < 20; ++i, pts += kFrame) {
      if (i == 10) pts += c.jump;
      ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), kFrame, pts), 0) << s.Status();
    }
    s.Close();
    receiver.Stop();
    const std::string bytes = receiver.Bytes();
    EXPECT_LE(bytes.size(), c.maxBytes);
    int64_t first = -1, last = -1;
    for (const TsPes& pes : ScanTransportStream(bytes).pes)
      if (pes.streamId == 0xC0 && pes.pts >= 0) {
        if (first < 0) first = pes.pts;
        last = pes.pts;
      }
    ASSERT_GE(first, 0);
    // The muxer gathers several frames in one PES: its last one starts at a
    // frame at most, and a kept jump shows in full.
    EXPECT_LE(last - first, c.ptsSpan);
    if (c.log) {
      EXPECT_GT(last - first, 0);
      EXPECT_TRUE(log.Contains(c.log));
    } else {
      EXPECT_GE(last - first, 4 * 90000);
      EXPECT_FALSE(log.Contains("time stamp"));
    }
  }
}

}  // namespace
