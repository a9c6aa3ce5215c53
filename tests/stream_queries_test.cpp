// What a stream tells the host about its encoder and protocol.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/EncodedAudio.h"
#include "support/LogCapture.h"

namespace {

// A class with its own sample-rate mask, as the RTMP and HLS classes have.
class MaskedStreamer : public TestStreamer {
 public:
  using TestStreamer::TestStreamer;
  // GetBestSampleRate asks for the mask through this virtual call, so a test decides which rates
  // the search may answer, whatever the channels and bitrate.
  int64_t GetSampleRateMask(int, int) override { return mask; }
  // A set bit allows one rate, and higher bits stand for higher rates: in the cases below 0x2 is
  // 8000, 0x4 is 11025, 0x100 is 44100 and 0x200 is 48000. The initial 0 allows no rate.
  int64_t mask = 0;
};

TEST(StreamQueries, WithoutAnEncoder) {
  TestStreamer s(PROTOCOL_UDP, "q");
  EXPECT_EQ(s.GetEncoderFlags(), -1);
  EXPECT_EQ(s.GetEncoderMime(), "");
  EXPECT_EQ(s.GetMinBitrate(2, 44100), 8000);
  EXPECT_EQ(s.GetMaxBitrate(2, 44100), 576000);
  // All bits set: with no encoder to restrict it, no rate is ruled out.
  EXPECT_EQ(s.GetSampleRateMask(2, 128000), -1);
  EXPECT_EQ(s.GetBestSampleRate(2, 128000), 44100);
  EXPECT_FALSE(s.IsPlanarInput());
}

// Selecting a kind is enough for these answers; the encoder is never opened. Each later
// SelectEncoder on the same stream replaces the kind, and the queries follow it.
TEST(StreamQueries, FromTheSelectedKind) {
  TestStreamer s(PROTOCOL_UDP, "q");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_OPUS));
  EXPECT_EQ(s.GetMinBitrate(2, 48000), 1000);  // the kind's 500 is raised
  EXPECT_EQ(s.GetMaxBitrate(1, 48000), 256000);
  EXPECT_EQ(s.GetEncoderMime(), "audio/ogg");
  EXPECT_EQ(s.GetEncoderFlags(), 0x26);
  ASSERT_TRUE(s.SelectEncoder(ENCODER_HEAAC));
  EXPECT_EQ(s.GetEncoderMime(), "audio/aacp");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_AAC));
  EXPECT_EQ(s.GetMaxBitrate(2, 44100), 320001);
  EXPECT_EQ(s.GetMinBitrate(2, 44100), 96000);
  EXPECT_EQ(s.GetSampleRateMask(2, 128000), 0x380);
}

// A host may pass any int: no query traps, no bitrate is negative.
TEST(StreamQueries, ExtremeArguments) {
  enum Query { kBest, kMin, kMax };
  struct Case {
    int kind;
    Query query;
    int channels;
    // The bitrate for kBest, the sample rate for kMin and kMax.
    int value;
    int expected;
  };
  // Results too large for an int must stop at INT_MAX. For 16-bit samples, 1000000 channels *
  // 48000 Hz * 16 bits is 768000000000, far above 2147483647.
  const Case cases[] = {
      {ENCODER_MP2, kBest, -1, INT_MIN, 44100},  // used to divide INT_MIN by -1: SIGFPE
      {ENCODER_MP2, kBest, INT_MAX, INT_MAX, 32000},
      {ENCODER_FLAC, kMin, 1000000, 48000, INT_MAX},   // was -9047900
      {ENCODER_S16LE, kMin, 1000000, 48000, INT_MAX},  // was -799145984
      {ENCODER_SMPTE302M, kMax, 2, INT_MAX, INT_MAX},  // was -56
      {ENCODER_S16LE, kMin, -2, 48000, 1000},          // 0, raised like every small minimum
      {ENCODER_S16LE, kMax, -2, 48000, 0},
      {ENCODER_FLAC, kMax, 2, INT_MIN, 0},
      {ENCODER_OPUS, kBest, INT_MIN, INT_MIN, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " query " << c.query << " (" << c.channels << ", "
                                    << c.value << ")");
    TestStreamer s(PROTOCOL_UDP, "x");
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    const int answer = c.query == kBest  ? s.GetBestSampleRate(c.channels, c.value)
                       : c.query == kMin ? s.GetMinBitrate(c.channels, c.value)
                                         : s.GetMaxBitrate(c.channels, c.value);
    EXPECT_EQ(answer, c.expected);
  }
}

// The marker is bit 0x40, the difference between 0x7F and 0x3F. It shows only while the encoder is
// open and the stream uses no sub-protocol.
TEST(StreamQueries, EncoderFlagsCarryTheFrameMarkerWhileItApplies) {
  auto s = OpenStream({ENCODER_MP3, 44100, 2, 128000});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetEncoderFlags(), 0x7F);
  s->usesSubProtocol = true;
  EXPECT_EQ(s->GetEncoderFlags(), 0x3F);
  EXPECT_TRUE(s->IsPlanarInput());
  s->Close();
  // Cleared again so that only the closed encoder can account for the missing bit. The other flags
  // stay, since they come from the kind, which Close leaves selected.
  s->usesSubProtocol = false;
  EXPECT_EQ(s->GetEncoderFlags(), 0x3F);
}

struct BestRateCase {
  const char* name;
  int kind;
  int channels;
  int bitrate;
  int64_t mask;  // -1: the kind's own
  int expected;
};
// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const BestRateCase& c, std::ostream* os) { *os << c.name; }

// With 0x280 the preferred 44100 is missing and has an allowed neighbour on each side; 48000 wins,
// being only 3900 Hz away. With 0x22 nothing at or above Opus's 48000 is allowed, so the upward
// probe goes round to the lowest rates and finds 8000 before the downward one reaches the other
// bit.
const BestRateCase kBestRates[] = {
    {"AacStereoPrefers44100", ENCODER_AAC, 2, 128000, -1, 44100},
    {"OpusPrefers48000", ENCODER_OPUS, 2, 64000, -1, 48000},
    {"VorbisAtAnyBitrate", ENCODER_VORBIS, 2, 8000, -1, 48000},
    {"Mp3LowBitrateFindsTheLowestAllowed", ENCODER_MP3, 2, 24000, -1, 16000},
    {"PreferredInTheMask", ENCODER_MP3, 2, 128000, 0x100, 44100},
    {"OnlyAbove", ENCODER_MP3, 2, 128000, 0x200, 48000},
    {"BothSidesUpperCloser", ENCODER_MP3, 2, 128000, 0x280, 48000},
    {"BothSidesLowerCloser", ENCODER_AAC, 1, 12000, 0x14, 11025},
    {"OnlyBelow", ENCODER_OPUS, 2, 64000, 0x100, 44100},
    {"UpwardProbeWrapsToTheBottom", ENCODER_OPUS, 2, 64000, 0x22, 8000},
    {"UpperWinsAfterTheWrap", ENCODER_VORBIS, 2, 64000, 0x14, 11025},
};

class BestSampleRate : public ::testing::TestWithParam<BestRateCase> {};

TEST_P(BestSampleRate, Search) {
  const BestRateCase& c = GetParam();
  MaskedStreamer s(PROTOCOL_UDP, "b");
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  // The qualified call bypasses the override, which would only hand back the stored 0, and fetches
  // the selected kind's real mask. SelectEncoder must therefore come first.
  s.mask = c.mask == -1 ? s.CStreamer::GetSampleRateMask(c.channels, c.bitrate) : c.mask;
  EXPECT_EQ(s.GetBestSampleRate(c.channels, c.bitrate), c.expected);
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, BestSampleRate, ::testing::ValuesIn(kBestRates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BestSampleRate, NoRateAtAllIsReportedAndThePreferredOneAnswered) {
  LogCapture log(2);
  MaskedStreamer s(PROTOCOL_UDP, "none");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_OPUS));
  s.mask = 0;
  // The preferred rate comes back even though the mask forbids it, so the log line is the only
  // sign that the search failed.
  EXPECT_EQ(s.GetBestSampleRate(2, 64000), 48000);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "none [udp opus]: Can not find best sample rate !");
  EXPECT_EQ(lines[0].level, 2);
}

struct CapabilityCase {
  const char* name;
  uint64_t word;
  int kind;  // -1: no encoder selected
  bool usesSubProtocol;
  bool open;
  const char* bytes;  // the 27 flags, byte 0 first
};
void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

// The first and third cases share a word, so the kind alone changes bytes 2, 8, 24 and 25. The
// first two differ only in the open encoder, which sets byte 26.
const CapabilityCase kCapabilities[] = {
    {"IcecastMp3", 0x1BFF, ENCODER_MP3, false, false, "111111111111110000010000110"},
    {"IcecastMp3Open", 0x1BFF, ENCODER_MP3, false, true, "111111111111110000010000111"},
    {"IcecastFlac", 0x1BFF, ENCODER_FLAC, false, false, "110111110111110000010000000"},
    {"ShoutcastV1Pcm", 0x1BEF, ENCODER_S16LE, false, false, "110111110110110000010000000"},
    {"HlsSync", 0x1, ENCODER_AAC, true, false, "001001001000000000000000010"},
    {"HlsSftpNoEncoder", 0x7B37, -1, false, false, "111111111011001000011000111"},
    {"RtpMpegtsPrompeg", 0x2DD1F30 | 0x20000, ENCODER_MP2, false, false, "111110000011000011110111000"},
    {"UdpOpus", 0x11B00, ENCODER_OPUS, false, false, "111110000000000010010000010"},
};

class Capabilities : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(Capabilities, Record) {
  const CapabilityCase& c = GetParam();
  auto s = std::make_unique<TestStreamer>(PROTOCOL_UDP, "cap");
  s->capabilityWord = c.word;
  s->usesSubProtocol = c.usesSubProtocol;
  if (c.kind >= 0) {
    ASSERT_TRUE(s->SelectEncoder(c.kind));
  }
  // Opening needs a selected kind, so a case with `open` set must also name one.
  if (c.open) {
    ASSERT_TRUE(s->Prepare(PrepareParams{44100, 128000, 2, 1}));
  }
  CapabilityRecord record;
  // A flag that GetCapabilities leaves unwritten keeps the value 7 and appears as '7' in the
  // string, so the comparison also proves that all 27 are filled in.
  std::memset(&record, 7, sizeof record);
  s->GetCapabilities(record);
  std::string bytes;
  for (uint8_t b : record.flags) bytes += static_cast<char>('0' + b);
  EXPECT_EQ(bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, Capabilities, ::testing::ValuesIn(kCapabilities),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
