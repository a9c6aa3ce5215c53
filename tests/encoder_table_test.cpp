// The four queries of every encoder kind at their boundaries.
#include <gtest/gtest.h>

#include <climits>

#include "core/EncoderKindTable.h"
#include "ventrix.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Checks what each encoder kind's table row answers for allowed rates, bitrate limits and
// preferred rate. Each test lists boundary cases, looks the row up by kind through Row and
// compares one query's result. The value column changes meaning with the query: RateMask and
// PreferredRate take a bitrate, MinBitrate and MaxBitrate take a sample rate. Values mostly come
// in neighbouring pairs, so that a threshold moved by one shows up.
struct QueryCase {
  int kind;
  int channels;
  int value;  // bitrate or rate, as the query takes it
  int expected;
};

// The kind must be one that the table holds. ASSERT_NE cannot be used in a function that returns a
// value, so an EXPECT names the kind on failure.
const EncoderKindEntry& Row(int kind) {
  const EncoderKindEntry* row = FindEncoderKind(kind);
  EXPECT_NE(row, nullptr) << kind;
  return *row;
}

// Every kind of the table finds its own row, whose encoder this build has;
// kinds outside the table find none.
TEST(EncoderKindTable, EveryKindFindsItsRowAndEncoder) {
  for (int kind = ENCODER_MP3; kind <= ENCODER_SMPTE302M; ++kind) {
    const EncoderKindEntry* row = FindEncoderKind(kind);
    ASSERT_NE(row, nullptr) << kind;
    EXPECT_EQ(row->kind, kind);
    // The row stores only a name, so a library built without that encoder would go unnoticed until
    // a stream selects it; the lookup finds this out here.
    EXPECT_NE(avcodec_find_encoder_by_name(row->encoderName), nullptr) << row->encoderName;
  }
  // The kinds tried are the direct neighbours of both ends of the table and the largest int.
  for (int kind : {-1, ENCODER_SMPTE302M + 1, INT_MAX}) EXPECT_EQ(FindEncoderKind(kind), nullptr) << kind;
}

// A kind without defaults has a null pointer, not an empty list, so users must test for it. A list
// ends at the entry whose key is null.
TEST(EncoderKindTable, DefaultOptions) {
  EXPECT_EQ(Row(ENCODER_MP3).defaultOptions, nullptr);
  const std::pair<int, const char*> cases[] = {{1, "aac_low"}, {2, "aac_he"}, {3, "aac_he_v2"}};
  for (auto [kind, profile] : cases) {
    const EncoderOption* o = Row(kind).defaultOptions;
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o[0].key, "profile");
    EXPECT_STREQ(o[0].value, profile);
    EXPECT_EQ(o[1].key, nullptr);
  }
}

// The result is a set of rates as bits, and 0 means that no rate fits the bitrate. For kind 0,
// bitrates of 8000 to 320000 get a non-zero mask, while 7999, 320001 and -1 get 0. For kind 1 the
// channel count moves the thresholds: 16000 gives 0x10 in mono and 0x1C in stereo. From kind 4 on,
// a bitrate of 0 still gives a mask.
TEST(EncoderKindTable, RateMask) {
  const QueryCase cases[] = {
      {0, 2, 31999, 0x70},   {0, 2, 32000, 0x3F0},  {0, 2, 160000, 0x3F0}, {0, 2, 160001, 0x380},
      {0, 2, 320000, 0x380}, {0, 2, 320001, 0},     {0, 2, 7999, 0},       {0, 2, 8000, 0x7E},
      {0, 2, 11025, 0x7E},   {0, 2, 11026, 0x70},   {0, 2, -1, 0},         {1, 1, 15999, 0x1C},
      {1, 1, 16000, 0x10},   {1, 1, 23999, 0x10},   {1, 1, 24000, 0x70},   {1, 1, 55999, 0x80},
      {1, 1, 160000, 0x380}, {1, 1, 160001, 0x200}, {1, 2, 16000, 0x1C},   {1, 2, 23999, 0x1C},
      {1, 2, 24000, 0x10},   {1, 2, 39999, 0x70},   {1, 2, 95999, 0x80},   {1, 2, 320001, 0x380},
      {1, 2, 320002, 0x200}, {2, 2, 1, 0x380},      {2, 1, 11999, 0x60},   {2, 1, 17999, 0x80},
      {2, 1, 18000, 0x380},  {3, 2, 11999, 0x60},   {3, 1, 12000, 0x80},   {3, 2, 18000, 0x380},
      {4, 2, 0, 0x25A},      {5, 1, 0, 0x3FE},      {6, 2, 0, 0x3FE},      {7, 2, 0, 0x380},
      {9, 2, 0, 0x3FE},      {15, 2, 0, 0x3FE},     {16, 2, 0, 0x200},
  };
  for (const QueryCase& c : cases)
    EXPECT_EQ(Row(c.kind).RateMask(c.channels, c.value), c.expected) << c.kind << " " << c.channels << " " << c.value;
}

// For the PCM kinds the bitrate is rate * channels * bits, so kind 10 at 48000 Hz in stereo needs
// 48000 * 2 * 24 = 2304000. Kind 6 scales the product by 1136 / 100, which gives 1090560 for the
// same rate and channels. With rate 0, kind 6 counts with 48000 Hz, but kind 9 returns 0.
TEST(EncoderKindTable, MinBitrate) {
  const QueryCase cases[] = {
      {0, 2, 31999, 8000},   {0, 2, 32000, 32000}, {1, 1, 16000, 8000},  {1, 1, 24000, 24000},
      {1, 1, 32000, 32000},  {1, 1, 32001, 56000}, {1, 2, 16000, 16000}, {1, 2, 24000, 32000},
      {1, 2, 32000, 40000},  {1, 2, 44100, 96000}, {2, 2, 8000, 16000},  {2, 1, 24000, 8000},
      {2, 1, 32000, 12000},  {2, 1, 44100, 18000}, {3, 2, 24000, 8000},  {3, 2, 48000, 18000},
      {4, 2, 48000, 500},    {5, 2, 48000, 45000}, {6, 2, 0, 48000 * 2 * 1136 / 100},
      {6, 1, 44100, 44100 * 1136 / 100},           {7, 2, 0, 32000},     {9, 2, 44100, 44100 * 2 * 16},
      {9, 2, 0, 0},          {8, 1, 8000, 8000 * 16}, {10, 2, 48000, 48000 * 2 * 24},
      {13, 2, 48000, 48000 * 2 * 32},               {16, 2, 48000, 48000 * 2 * 28},
      // Products beyond the int range saturate (they used to wrap to -9047900,
      // -799145984 and -56); negative channels or rates give 0.
      {6, 1000000, 48000, INT_MAX},                 {9, 1000000, 48000, INT_MAX},
      {16, 2, INT_MAX, INT_MAX},                    {6, INT_MAX, INT_MAX, INT_MAX},
      {9, -2, 48000, 0},                            {6, 2, -48000, 0},
      {16, INT_MIN, 48000, 0},
  };
  for (const QueryCase& c : cases)
    EXPECT_EQ(Row(c.kind).MinBitrate(c.channels, c.value), c.expected) << c.kind << " " << c.value;
}

// Rate 0 asks for the limit without a chosen rate: kind 0 answers 320000, and kind 9 counts with
// 44100 Hz, giving 1411200. Some limits mirror RateMask and must change together with it: stereo
// kind 1 allows 320001 at 44100 Hz, and 320002 is where its mask drops to 0x200.
TEST(EncoderKindTable, MaxBitrate) {
  const QueryCase cases[] = {
      {0, 2, 0, 320000},      {0, 2, 15999, 64000},   {0, 2, 16000, 160000}, {0, 2, 31999, 160000},
      {0, 2, 32000, 320000},  {1, 1, 0, 288000},      {1, 1, 48000, 288000}, {1, 1, 32000, 160000},
      {1, 1, 16000, 31999},   {1, 1, 15999, 15999},   {1, 2, 0, 576000},     {1, 2, 48000, 576000},
      {1, 2, 44100, 320001},  {1, 2, 16000, 39999},   {1, 2, 8000, 23999},   {2, 2, 24000, 128000},
      {2, 1, 0, 64000},       {2, 1, 24000, 11999},   {2, 1, 24001, 64000},  {3, 2, 0, 64000},
      {3, 1, 24000, 11999},   {4, 1, 0, 256000},      {4, 2, 0, 512000},     {5, 2, 0, 500000},
      {6, 2, 44100, 44100 * 2 * 1136 / 100},          {7, 2, 0, 384000},     {9, 2, 0, 44100 * 2 * 16},
      {11, 2, 32000, 32000 * 2 * 24},                 {16, 2, 48000, 48000 * 2 * 28},
      {6, 1000000, 48000, INT_MAX},                   {13, 1000000, 0, INT_MAX},
      {16, 2, INT_MAX, INT_MAX},                      {15, -1, 0, 0},
  };
  for (const QueryCase& c : cases)
    EXPECT_EQ(Row(c.kind).MaxBitrate(c.channels, c.value), c.expected) << c.kind << " " << c.value;
}

// Kind 7 decides by bitrate per channel: 191998 over two channels is 95999 and gives 32000, while
// 192000 is 96000 and gives 44100. Zero channels must not reach the division, and they give 44100,
// as does a bitrate of 0.
TEST(EncoderKindTable, PreferredRate) {
  const QueryCase cases[] = {
      {0, 2, 31999, 11025},  {0, 2, 32000, 22050},  {0, 2, 63999, 22050},  {0, 2, 64000, 44100},
      {1, 1, 15999, 12000},  {1, 1, 23999, 16000},  {1, 1, 31999, 24000},  {1, 1, 55999, 32000},
      {1, 1, 160000, 44100}, {1, 1, 160001, 48000}, {1, 2, 23999, 12000},  {1, 2, 31999, 16000},
      {1, 2, 39999, 22050},  {1, 2, 111999, 32000}, {1, 2, 112000, 44100}, {1, 2, 320001, 44100},
      {1, 2, 320002, 48000}, {2, 1, 11999, 24000},  {2, 1, 17999, 32000},  {2, 1, 39999, 44100},
      {2, 1, 40000, 48000},  {2, 2, 27999, 32000},  {2, 2, 63999, 44100},  {2, 2, 64000, 48000},
      {3, 2, 11999, 24000},  {3, 2, 40000, 48000},  {4, 2, 0, 48000},      {5, 2, 0, 48000},
      {6, 2, 0, 48000},      {16, 2, 0, 48000},     {7, 0, 128000, 44100}, {7, 2, 0, 44100},
      {7, 2, 191998, 32000}, {7, 2, 192000, 44100}, {9, 2, 0, 44100},      {14, 1, 0, 44100},
      // INT_MIN / -1 used to end the host with SIGFPE.
      {7, -1, INT_MIN, 44100},
  };
  for (const QueryCase& c : cases)
    EXPECT_EQ(Row(c.kind).PreferredRate(c.channels, c.value), c.expected) << c.kind << " " << c.value;
}

}  // namespace
