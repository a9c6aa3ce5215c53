// Frame markers: the ring of pending on/off points, and the header bit they set
// in the frames of the real MPEG audio and ADTS encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "core/NameTables.h"
#include "support/EncodedAudio.h"
#include "support/WrappingClock.h"

namespace {

// A stream with an open PCM encoder: its time base is one sample, so marker times stay as given.
std::unique_ptr<TestStreamer> MarkerStream() { return OpenStream({ENCODER_S16LE, 48000, 2, 0}); }

std::vector<FrameMarker> Pending(const FrameMarkerRing& r) {
  std::vector<FrameMarker> out;
  for (uint32_t i = 0; i < r.count; ++i) out.push_back(r.entries[(r.start + i) % FrameMarkerRing::kSize]);
  return out;
}

TEST(FrameMarkerRing, ANewMarkerReplacesThoseAtOrAfterIt) {
  struct Step {
    int64_t time;
    bool on;
    unsigned count;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> times;  // pending afterwards
  };
  const Case cases[] = {
      {"EarlierOnReplacesLaterOn", {{1000, true, 1}, {500, true, 1}}, {500}},
      {"EarlierOffMatchesTheStateInForce", {{1000, true, 1}, {500, false, 0}}, {}},
      {"SameTimeReplaces", {{1000, true, 1}, {1000, true, 1}}, {1000}},
      {"StateInForceAddsNothing", {{1000, true, 1}, {2000, true, 1}, {3000, false, 2}}, {1000, 3000}},
      {"OffWhileOffAddsNothing", {{1000, false, 0}}, {}},
  };
  for (const Case& c : cases) {
    auto s = MarkerStream();
    ASSERT_TRUE(s);
    for (const Step& st : c.steps) EXPECT_EQ(s->AddFrameMarker(st.time, st.on), st.count) << c.name;
    std::vector<int64_t> times;
    for (const FrameMarker& m : Pending(s->markers)) times.push_back(m.time);
    EXPECT_EQ(times, c.times) << c.name;
  }
}

TEST(FrameMarkerRing, TheSeventeenthMarkerRetiresTheOldest) {
  auto s = MarkerStream();
  ASSERT_TRUE(s);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(s->AddFrameMarker(100 * (i + 1), i % 2 == 0), static_cast<unsigned>(i + 1));
  EXPECT_FALSE(s->markers.current);
  EXPECT_EQ(s->AddFrameMarker(1700, true), 16u);
  EXPECT_TRUE(s->markers.current);  // the retired marker at 100 was on
  const auto pending = Pending(s->markers);
  EXPECT_EQ(pending.front().time, 200);
  EXPECT_EQ(pending.back().time, 1700);
}

TEST(FrameMarkerRing, NeedsAnEncoderContext) {
  TestStreamer s(PROTOCOL_UDP, "m");
  EXPECT_EQ(s.AddFrameMarker(0, true), 0u);
  EXPECT_EQ(s.markers.count, 0u);
}

TEST(FrameMarkerRing, PacketsRetireTheMarkersTheyReach) {
  auto s = MarkerStream();
  ASSERT_TRUE(s);
  s->AddFrameMarker(1000, true);
  s->AddFrameMarker(2000, false);
  s->AddFrameMarker(3000, true);
  AvPacketPtr pkt(av_packet_alloc());
  pkt->duration = 100;
  struct Seen {
    int64_t pts;
    bool current;
    unsigned pending;
  };
  // A marker counts once it is no later than the middle of the packet.
  for (const Seen& seen : {Seen{900, false, 3}, Seen{950, true, 2}, Seen{1940, true, 2}, Seen{2000, false, 1},
                           // The timeline going back retires everything into the newest marker's state.
                           Seen{10, true, 0}}) {
    pkt->pts = seen.pts;
    s->ApplyFrameMarker(pkt.get());
    EXPECT_EQ(s->markers.current, seen.current) << seen.pts;
    EXPECT_EQ(s->markers.count, seen.pending) << seen.pts;
    EXPECT_EQ(s->markers.lastSeen, seen.pts);
  }
}

// Synthetic headers: only frames without a CRC are ever changed.
TEST(FrameMarkerBit, SetAndClearedOnlyInHeadersWithoutCrc) {
  struct Case {
    const char* name;
    int kind;
    std::vector<uint8_t> frame;
    bool on;
    uint8_t byte3;
  };
  const Case cases[] = {
      {"Mp3On", ENCODER_MP3, {0xFF, 0xFB, 0x90, 0x40}, true, 0x48},
      {"Mp3Off", ENCODER_MP3, {0xFF, 0xFB, 0x90, 0x4C}, false, 0x44},
      {"Mp3CrcOn", ENCODER_MP3, {0xFF, 0xFA, 0x90, 0x40}, true, 0x40},
      {"Mp3CrcOff", ENCODER_MP3, {0xFF, 0xFA, 0x90, 0x48}, false, 0x48},
      {"Mp2On", ENCODER_MP2, {0xFF, 0xFD, 0x84, 0x00}, true, 0x08},
      {"Mp2CrcOn", ENCODER_MP2, {0xFF, 0xFC, 0x84, 0x00}, true, 0x00},
      {"NotAHeader", ENCODER_MP3, {0x00, 0xFB, 0x90, 0x40}, true, 0x40},
      {"AdtsOn", ENCODER_AAC, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 0x84},
      {"AdtsOff", ENCODER_HEAAC, {0xFF, 0xF1, 0x50, 0x84, 0x2E, 0x7F, 0xFC}, false, 0x80},
      {"AdtsCrcOn", ENCODER_AAC, {0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x12, 0x34}, true, 0x80},
      {"AdtsCrcOff", ENCODER_HEAACV2, {0xFF, 0xF0, 0x50, 0x84, 0x2E, 0x7F, 0xFC, 0x12, 0x34}, false, 0x84},
      {"AdtsShort", ENCODER_AAC, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F}, true, 0x80},
      {"AdtsLayerSet", ENCODER_AAC, {0xFF, 0xF3, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 0x80},
  };
  for (const Case& c : cases) {
    TestStreamer s(PROTOCOL_UDP, "b");
    s.encoderKind = c.kind;
    s.frameMarkerApplies = true;
    s.frameMarkerEnabled = true;
    s.markers.current = c.on;
    AvPacketPtr pkt(av_packet_alloc());
    ASSERT_GE(av_new_packet(pkt.get(), static_cast<int>(c.frame.size())), 0);
    std::memcpy(pkt->data, c.frame.data(), c.frame.size());
    s.ApplyFrameMarker(pkt.get());
    EXPECT_EQ(pkt->data[3], c.byte3) << c.name;
    EXPECT_EQ(std::memcmp(pkt->data, c.frame.data(), 3), 0) << c.name;
  }
}

TEST(FrameMarkerBit, ThreeByteFramesAreLeftAlone) {
  TestStreamer s(PROTOCOL_UDP, "b");
  s.encoderKind = ENCODER_MP3;
  s.frameMarkerApplies = true;
  s.frameMarkerEnabled = true;
  s.markers.current = true;
  AvPacketPtr pkt(av_packet_alloc());
  ASSERT_GE(av_new_packet(pkt.get(), 3), 0);
  const uint8_t bytes[] = {0xFF, 0xFB, 0x90};
  std::memcpy(pkt->data, bytes, 3);
  s.ApplyFrameMarker(pkt.get());
  EXPECT_EQ(std::memcmp(pkt->data, bytes, 3), 0);
}

// Real encoders: a marker on at 20000 and off at 60000 samples marks the frames in between.
struct EncoderCase {
  EncoderSetup setup;
  uint8_t bit;
};
void PrintTo(const EncoderCase& c, std::ostream* os) { PrintTo(c.setup, os); }

// Pushes 2 s of tone with the given marker switch and markers, returns the packets.
// `crcOption`: an encoder option that adds a CRC to every frame, or nullptr.
std::vector<RecordedPacket> RunMarkers(const EncoderCase& c, bool enabled, bool markers,
                                       const char* crcOption) {
  auto s = std::make_unique<TestStreamer>(PROTOCOL_UDP, "fm");
  EXPECT_TRUE(s->SelectEncoder(c.setup.kind));
  if (crcOption) s->encoderOptions.Set(crcOption, "1");
  PrepareParams p{c.setup.rate, c.setup.bitrate, c.setup.channels, 1};
  EXPECT_TRUE(s->Prepare(p));
  EXPECT_TRUE(s->frameMarkerApplies);
  s->frameMarkerEnabled = enabled;
  if (markers) {
    EXPECT_EQ(s->AddFrameMarker(20000, true), 1u);
    EXPECT_EQ(s->AddFrameMarker(60000, false), 2u);
  }
  const Tone tone(c.setup.rate, static_cast<size_t>(c.setup.rate) * 2);
  PushTone(*s, tone, {4000}, 0);
  return s->packets;
}

class EncodedMarkers : public ::testing::TestWithParam<EncoderCase> {
 protected:
  std::vector<RecordedPacket> Run(bool enabled, bool markers) {
    return RunMarkers(GetParam(), enabled, markers, nullptr);
  }
};

TEST_P(EncodedMarkers, MarkedFramesCarryTheBit) {
  const EncoderCase& c = GetParam();
  const auto plain = Run(false, false);
  const auto marked = Run(true, true);
  ASSERT_EQ(plain.size(), marked.size());
  int markedCount = 0;
  for (size_t i = 0; i < marked.size(); ++i) {
    const auto& m = marked[i];
    const int64_t middle = m.pts + m.duration / 2;
    const bool want = middle >= 20000 && middle < 60000;
    ASSERT_GE(m.data.size(), 4u);
    EXPECT_EQ((m.data[3] & c.bit) != 0, want) << "packet " << i << " at " << m.pts;
    EXPECT_EQ(plain[i].data[3] & c.bit, 0) << "packet " << i;
    // Nothing else of the frame changes.
    std::vector<uint8_t> unmarked = m.data;
    unmarked[3] &= static_cast<uint8_t>(~c.bit);
    EXPECT_EQ(unmarked, plain[i].data) << "packet " << i;
    markedCount += want;
  }
  EXPECT_GT(markedCount, 10);

  // With the switch off the markers still run but no frame is marked.
  const auto switchedOff = Run(false, true);
  for (size_t i = 0; i < switchedOff.size(); ++i) EXPECT_EQ(switchedOff[i].data, plain[i].data) << i;
}

const EncoderCase kEncoderCases[] = {
    {{ENCODER_MP3, 44100, 2, 128000}, 0x08},
    {{ENCODER_MP2, 48000, 2, 192000}, 0x08},
    {{ENCODER_AAC, 44100, 2, 128000}, 0x04},
    {{ENCODER_HEAAC, 48000, 2, 64000}, 0x04},
};

INSTANTIATE_TEST_SUITE_P(Kinds, EncodedMarkers, ::testing::ValuesIn(kEncoderCases), [](const auto& info) {
  return std::string(EncoderKindName(info.param.setup.kind));
});

// The MPEG-1 Layer II encoder can protect its frames with a CRC: they stay as encoded.
TEST(EncodedMarkers, FramesWithACrcAreNeverTouched) {
  const EncoderCase c{{ENCODER_MP2, 48000, 2, 192000}, 0x08};
  const auto plain = RunMarkers(c, false, false, "error_protection");
  const auto marked = RunMarkers(c, true, true, "error_protection");
  ASSERT_EQ(plain.size(), marked.size());
  ASSERT_EQ(plain[0].data[1] & 1, 0) << "frames carry a CRC";
  for (size_t i = 0; i < marked.size(); ++i) EXPECT_EQ(marked[i].data, plain[i].data) << i;
}

TEST(EncodedMarkers, AacWithAGlobalHeaderIsNeverChanged) {
  std::vector<std::vector<RecordedPacket>> runs;
  for (bool markers : {false, true}) {
    TestStreamer s(PROTOCOL_UDP, "g");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_AAC));
    s.encoderOptions.Set("flags", "global_header");
    ASSERT_TRUE(s.Prepare(PrepareParams{44100, 128000, 2, 1}));
    EXPECT_FALSE(s.frameMarkerApplies);
    s.frameMarkerEnabled = markers;
    if (markers) s.AddFrameMarker(0, true);
    const Tone tone(44100, 44100);
    PushTone(s, tone, {4000}, 0);
    runs.push_back(s.packets);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i].data, runs[1][i].data) << i;
}

}  // namespace

namespace {

// A jump of the host's time stamps that the stream treats as a discontinuity
// moves the host's timeline against the stream's, and a host's clock may start
// near the end of the range and wrap: markers the host places on its own
// timeline, before or after the jump, still mark the frames it meant.
TEST(EncodedMarkers, MarkersKeepToTheHostsTimelineAcrossADiscontinuity) {
  constexpr int kFrame = 1152;
  constexpr int64_t kJump = 600LL * 48000;
  constexpr int64_t kNearEnd = std::numeric_limits<int64_t>::max() - 12 * kFrame;
  const struct {
    const char* name;
    int64_t start;  // the host's time of the first frame
    int64_t jump;   // added from the 10th frame on
  } cases[] = {
      {"a jump ahead", 0, kJump},
      {"a clock that wraps", kNearEnd, 0},
      {"a clock that wraps and jumps", kNearEnd, kJump},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenStream({ENCODER_MP2, 48000, 2, 192000});
    ASSERT_TRUE(s);
    s->ptsJumpLimit = 48000;
    s->frameMarkerEnabled = true;
    const Tone tone(48000, kFrame);
    for (int i = 0; i < 24; ++i) {
      const int64_t hostPts = ClockAfter(c.start, int64_t{i} * kFrame + (i >= 10 ? c.jump : 0));
      if (i == 5) s->AddFrameMarker(ClockAfter(c.start, c.jump + 15 * kFrame), true);
      if (i == 12) s->AddFrameMarker(ClockAfter(c.start, c.jump + 18 * kFrame), false);
      ASSERT_EQ(
          s->EncodeAndSend(nullptr, tone.left.data(), tone.right.data(), kFrame, hostPts, WrappedTimeout()),
          0);
    }
    ASSERT_GT(s->packets.size(), 19u);
    int marked = 0;
    for (size_t i = 0; i < s->packets.size(); ++i) {
      const RecordedPacket& p = s->packets[i];
      const int64_t middle = p.pts + p.duration / 2;
      ASSERT_LT(p.pts, 24 * kFrame) << "the stream's own timeline, continuous";
      const bool want = middle >= 15 * kFrame && middle < 18 * kFrame;
      EXPECT_EQ((p.data[3] & 0x08) != 0, want) << "packet " << i << " at " << p.pts;
      marked += want;
    }
    EXPECT_EQ(marked, 3);
  }
}

}  // namespace
