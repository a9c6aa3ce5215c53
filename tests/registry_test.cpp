// Name tables, rate conversions, stream creation and the global start-up.
#include <gtest/gtest.h>

#include "core/NameTables.h"
#include "core/StartupSteps.h"
#include "mux/StreamerRtp.h"
#include "support/LogCapture.h"
#include "support/TestStreamer.h"
#include "ventrix.h"

namespace {

TEST(NameTables, NamesAndOutOfRange) {
  struct Case {
    const char* (*table)(unsigned);
    int index;
    const char* name;
  };
  const Case cases[] = {
      {ProtocolName, 0, "none"},         {ProtocolName, 4, "shoutcast_v1"}, {ProtocolName, 14, "hls_sync"},
      {ProtocolName, 23, "wavefile"},    {ProtocolName, 24, "?"},           {ProtocolName, -1, "?"},
      {EncoderKindName, 7, "mp2"},       {EncoderKindName, 8, "s16be"},     {EncoderKindName, 16, "smpte302m"},
      {EncoderKindName, 17, "?"},        {SampleRateName, 0, "auto"},       {SampleRateName, 2, "11k025"},
      {SampleRateName, 9, "48k"},        {SampleRateName, 10, "?"},         {ChannelModeName, 2, "joint"},
      {ChannelModeName, 3, "?"},         {FecKindName, 2, "prompeg"},       {FecKindName, 3, "?"},
      {FecLevelName, 7, "100rec3"},      {FecLevelName, 10, "2d"},          {FecLevelName, 11, "?"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.table(static_cast<unsigned>(c.index)), c.name) << c.index;
  const ModuleApi* api = TALVEX_Ventrix_Init();
  EXPECT_STREQ(api->GetProtocolName(-1), "?");
  EXPECT_STREQ(api->GetEncoderKindName(4), "opus");
  EXPECT_STREQ(api->GetSampleRateName(8), "44k1");
}

TEST(NameTables, RateConversions) {
  const std::pair<int, int> toIndex[] = {{-5, 0},    {0, 0},     {1, 1},     {8000, 1},  {8001, 2},
                                         {11025, 2}, {11026, 3}, {12000, 3}, {16000, 4}, {22050, 5},
                                         {24000, 6}, {32000, 7}, {44100, 8}, {44101, 9}, {48000, 9},
                                         {48001, 0}};
  const ModuleApi* api = TALVEX_Ventrix_Init();
  for (auto [hz, index] : toIndex) EXPECT_EQ(api->GetSampleRateIndex(hz), index) << hz;
  const std::pair<int, int> fromIndex[] = {{0, 0}, {1, 8000}, {5, 22050}, {9, 48000}, {10, 0}, {-1, 0}};
  for (auto [index, hz] : fromIndex) EXPECT_EQ(api->GetSampleRate(index), hz) << index;
}

TEST(Registry, UnknownKindLogsTheKnownProtocols) {
  ScopedCreator<TestStreamer> udp({PROTOCOL_UDP, PROTOCOL_UDP_MPEGTS});
  LogCapture capture(3);
  EXPECT_EQ(CStreamer::Create(PROTOCOL_ISM, "Morning"), nullptr);
  auto lines = capture.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "Morning: Can not create streamer for ism");
  EXPECT_EQ(lines[1].text, "Know protocols are :");
  bool sawUdp = false;
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text.substr(0, 2), "  ");
    sawUdp |= lines[i].text == "  udp_mpegts";
  }
  EXPECT_TRUE(sawUdp);
  auto made = CStreamer::Create(PROTOCOL_UDP_MPEGTS, "Morning");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->logPrefix, "Morning [udp_mpegts]");
}

// A test class takes a kind only while its scope lasts: afterwards the kind
// makes the module's own class again.
TEST(Registry, ATestClassTakesAKindForItsScopeOnly) {
  {
    ScopedCreator<TestStreamer> rtp({PROTOCOL_RTP});
    auto made = CStreamer::Create(PROTOCOL_RTP, "Morning");
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<TestStreamer*>(made.get()), nullptr);
  }
  auto made = CStreamer::Create(PROTOCOL_RTP, "Morning");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<CStreamer_rtp*>(made.get()), nullptr);
}

// Start-up steps that record what ran.
struct StepLog {
  static inline bool storageOk = true;
  static inline int networkCode = 0;
  static inline std::string ran;
};

class GlobalInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = CurrentStartupSteps();
    CurrentStartupSteps() = StartupSteps{
        [] {
          StepLog::ran += "storage-init ";
          return StepLog::storageOk;
        },
        [] { StepLog::ran += "storage-exit "; },
        [] {
          StepLog::ran += "network-init ";
          return StepLog::networkCode;
        },
        [] { StepLog::ran += "network-exit "; }};
    StepLog::ran.clear();
  }
  void TearDown() override {
    CurrentStartupSteps() = saved;
    StepLog::storageOk = true;
    StepLog::networkCode = 0;
  }
  StartupSteps saved{};
};

TEST_F(GlobalInitTest, FailurePathsAndExitOrder) {
  const ModuleApi* api = TALVEX_Ventrix_Init();
  LogCapture capture(2);

  StepLog::storageOk = false;
  EXPECT_EQ(api->GlobalInit(), 0);
  EXPECT_EQ(StepLog::ran, "storage-init ");
  EXPECT_TRUE(capture.Contains("CStoreprotocol::StaticInit failed"));

  StepLog::storageOk = true;
  StepLog::networkCode = -12;
  StepLog::ran.clear();
  EXPECT_EQ(api->GlobalInit(), 0);
  EXPECT_EQ(StepLog::ran, "storage-init network-init storage-exit ");
  EXPECT_TRUE(capture.Contains("avformat_network_init failed: -12"));

  StepLog::networkCode = 0;
  StepLog::ran.clear();
  EXPECT_EQ(api->GlobalInit(), 1);
  api->GlobalExit();
  EXPECT_EQ(StepLog::ran, "storage-init network-init network-exit storage-exit ");
}

}  // namespace
