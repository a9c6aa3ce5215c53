// The operation table as a host sees it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "api/StreamHandle.h"
#include "support/TestStreamer.h"
#include "ventrix.h"

namespace {

// Both kinds get a creator from the fixture below, so a stream made with one of them can be cast
// to the matching test class.
constexpr int kTestKind = PROTOCOL_RTP;
constexpr int kOverridingKind = PROTOCOL_HLS_SYNC;

// Order matters here: the creators are members, so they exist before SetUp asks for a stream, and
// they are destroyed only after TearDown has given the stream back.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = api->CreateStream(kTestKind, "a");
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { api->DestroyStream(h); }
  // The cast is unchecked and holds only for a handle created with kTestKind; a stream of the
  // overriding kind needs its own cast.
  TestStreamer& streamer() { return static_cast<TestStreamer&>(*h->streamer); }

  ScopedCreator<TestStreamer> testKind_{{kTestKind}};
  ScopedCreator<OverridingStreamer> overridingKind_{{kOverridingKind}};
  const ModuleApi* api = TALVEX_Ventrix_Init();
  StreamHandle* h = nullptr;
};

TEST(ApiTable, SameTableWithVersionAndClosingNull) {
  const ModuleApi* api = TALVEX_Ventrix_Init();
  ASSERT_EQ(api, TALVEX_Ventrix_Init());
  // Reading the table as 64-bit words relies on 8-byte pointers. Word 0 is the version, words 1 to
  // 58 are entries and word 59 is the closing null, so adding an entry means moving both bounds
  // below.
  auto words = reinterpret_cast<const uint64_t*>(api);
  EXPECT_EQ(words[0], 3u);
  for (int slot = 1; slot <= 58; ++slot) EXPECT_NE(words[slot], 0u) << "slot " << slot;
  EXPECT_EQ(words[59], 0u);
}

TEST(ApiTable, ModuleExportsExactlyTheEntryPoint) {
  std::string command = std::string("nm -D --defined-only ") + VENTRIX_MODULE_PATH;
  // With pclose as the deleter, the pipe is closed on every way out, a failed assertion included.
  // popen can succeed even if nm cannot be run; the list then stays empty and the count check
  // fails.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::vector<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The name is what follows the last blank, as in "address T name". Without a blank, rfind
    // gives npos, and npos + 1 wraps to 0, which keeps the whole line.
    auto blank = text.rfind(' ');
    symbols.push_back(text.substr(blank + 1));
  }
  ASSERT_EQ(symbols.size(), 1u) << "exported: " << ::testing::PrintToString(symbols);
  EXPECT_EQ(symbols[0], "TALVEX_Ventrix_Init");
}

TEST(ApiTable, UnknownKindsGiveNoStream) {
  const ModuleApi* api = TALVEX_Ventrix_Init();
  for (int kind : {0, 22, 23, -1, 24, 1000}) EXPECT_EQ(api->CreateStream(kind, "x"), nullptr) << kind;
}

TEST_F(ApiTest, NewStreamDefaults) {
  CStreamer& s = streamer();
  EXPECT_EQ(s.logPrefix, "a [rtp]");
  EXPECT_EQ(api->GetState(h), STATE_IDLE);
  EXPECT_EQ(s.subProtocolKind, PROTOCOL_ICECAST2X);
  EXPECT_EQ(s.encoderKind, ENCODER_MP3);
  EXPECT_STREQ(api->GetStatusText(h), "");
  EXPECT_EQ(s.agentTitle, "TALVEX Relay.WQ");
  EXPECT_EQ(s.fecKind, FEC_KIND_ULP);
  EXPECT_EQ(s.frameSize, 48);
}

TEST_F(ApiTest, NullNameGivesEmptyName) {
  StreamHandle* unnamed = api->CreateStream(kTestKind, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->streamer->logPrefix, " [rtp]");
  api->DestroyStream(unnamed);
  // A null handle has to be accepted: TearDown also runs after a failed SetUp and then passes the
  // null h.
  api->DestroyStream(nullptr);
}

TEST_F(ApiTest, StatePredicatesFollowTheStateWord) {
  struct Case {
    int state;
    bool hasEncoder, prepared, streaming, congested, connected;
  };
  // IsConnected holds in STATE_CONNECTED alone and turns false once streaming starts, while a
  // congested stream still counts as streaming. A failed one keeps answering yes for encoder and
  // prepared.
  const Case cases[] = {
      {STATE_IDLE, false, false, false, false, false},
      {STATE_ENCODER_SET, true, false, false, false, false},
      {STATE_PREPARED, true, true, false, false, false},
      {STATE_CONNECTED, true, true, false, false, true},
      {STATE_STREAMING, true, true, true, false, false},
      {STATE_CONGESTED, true, true, true, true, false},
      {STATE_FAILED, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    // The state is forced without selecting an encoder or preparing, so the predicates must answer
    // from the state word alone.
    streamer().SetState(c.state);
    EXPECT_EQ(api->GetState(h), c.state);
    EXPECT_EQ(api->HasEncoder(h), c.hasEncoder) << c.state;
    EXPECT_EQ(api->IsPrepared(h), c.prepared) << c.state;
    EXPECT_EQ(api->IsStreaming(h), c.streaming) << c.state;
    EXPECT_EQ(api->IsCongested(h), c.congested) << c.state;
    EXPECT_EQ(api->IsConnected(h), c.connected) << c.state;
  }
}

TEST_F(ApiTest, StopAndStartStreamingMoves) {
  struct Case {
    int before;
    int stopAnswer, afterStop;
  };
  // The answer of Stop can differ from the state it leaves: a congested stream answers
  // STATE_CONGESTED yet ends in STATE_STOPPING. Prepared and failed streams are not moved.
  const Case stops[] = {
      {STATE_PREPARED, STATE_PREPARED, STATE_PREPARED},   {STATE_CONNECTED, STATE_STOPPING, STATE_STOPPING},
      {STATE_STREAMING, STATE_STOPPING, STATE_STOPPING}, {STATE_CONGESTED, STATE_CONGESTED, STATE_STOPPING},
      {STATE_FAILED, STATE_FAILED, STATE_FAILED},         {STATE_STOPPING, STATE_STOPPING, STATE_STOPPING},
  };
  for (const Case& c : stops) {
    streamer().SetState(c.before);
    EXPECT_EQ(api->Stop(h), c.stopAnswer) << c.before;
    EXPECT_EQ(api->GetState(h), c.afterStop) << c.before;
  }
  // The same struct serves StartStreaming, so stopAnswer holds its answer here. That answer is the
  // state found before the move: STATE_CONNECTED is returned while the stream goes to
  // STATE_STREAMING.
  const Case starts[] = {
      {STATE_CONNECTED, STATE_CONNECTED, STATE_STREAMING},
      {STATE_STOPPING, STATE_STOPPING, STATE_STOPPING},
      {STATE_PREPARED, STATE_PREPARED, STATE_PREPARED},
  };
  for (const Case& c : starts) {
    streamer().SetState(c.before);
    EXPECT_EQ(api->StartStreaming(h), c.stopAnswer) << c.before;
    EXPECT_EQ(api->GetState(h), c.afterStop) << c.before;
  }
}

// A Stop from another thread is never undone by StartStreaming or by the
// congestion moves, which only change a state they still find.
TEST_F(ApiTest, ConcurrentMovesNeverUndoStopping) {
  // Which thread gets in first is left to chance, so the race is repeated with a fresh state each
  // round.
  for (int round = 0; round < 200; ++round) {
    streamer().SetState(STATE_CONNECTED);
    // Both threads spin on this flag, so that neither gets a head start from being created first.
    std::atomic<bool> go{false};
    std::thread starter([&] {
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) {
        api->StartStreaming(h);
        streamer().MoveState(STATE_STREAMING, STATE_CONGESTED);
        streamer().MoveState(STATE_CONGESTED, STATE_STREAMING);
      }
    });
    std::thread stopper([&] {
      while (!go) {
      }
      api->Stop(h);
    });
    go = true;
    starter.join();
    stopper.join();
    // The stopper ran once the starter may still have moved: Stop again to
    // catch a late CONNECTED->STREAMING, then nothing may leave STOPPING.
    api->Stop(h);
    // Whether the race left CONNECTED, STREAMING, CONGESTED or STOPPING, the second Stop leads to
    // STOPPING.
    ASSERT_EQ(api->GetState(h), STATE_STOPPING);
    api->StartStreaming(h);
    streamer().MoveState(STATE_CONGESTED, STATE_STREAMING);
    ASSERT_EQ(api->GetState(h), STATE_STOPPING);
  }
}

TEST_F(ApiTest, SetFailureStoresStateThenText) {
  api->SetFailure(h, "broken pipe");
  EXPECT_EQ(api->GetState(h), STATE_FAILED);
  EXPECT_STREQ(api->GetStatusText(h), "broken pipe");
  // A null text clears the earlier message but still counts as a failure.
  api->SetFailure(h, nullptr);
  EXPECT_EQ(api->GetState(h), STATE_FAILED);
  EXPECT_STREQ(api->GetStatusText(h), "");
}

// Status texts may carry outside text, such as a host name that is not UTF-8.
TEST_F(ApiTest, StatusTextIsAlwaysUtf8) {
  // The lone byte FC is not valid UTF-8 and comes back as the three bytes EF BF BD, the
  // replacement character. The valid pair C3 A9 further down passes unchanged.
  api->SetFailure(h, "Can not resolve hostname m\xFCnchen.example");
  EXPECT_STREQ(api->GetStatusText(h), "Can not resolve hostname m\xEF\xBF\xBDnchen.example");
  api->SetFailure(h, "caf\xC3\xA9");
  EXPECT_STREQ(api->GetStatusText(h), "caf\xC3\xA9");
}

TEST_F(ApiTest, TextBufferIsSharedByStatusSdpAndServerKey) {
  streamer().lastError = "status";
  streamer().sdp = "v=0";
  // Each answer is compared before the next getter runs, so no check depends on an earlier pointer
  // keeping its text.
  const char* status = api->GetStatusText(h);
  EXPECT_STREQ(status, "status");
  EXPECT_STREQ(api->GetSdp(h), "v=0");
  // The empty key after a non-empty SDP shows that no text of the previous answer shines through.
  EXPECT_STREQ(api->GetServerKey(h), "");
  streamer().sdp.clear();
  EXPECT_STREQ(api->GetSdp(h), "");
}

TEST_F(ApiTest, RootBodiesAnswerWithoutCalling) {
  EXPECT_EQ(api->UsesSubProtocol(h), 0);
  // A path to no file and a null path get the same answer, 1; the overriding class below answers 0
  // and stores a null path as an empty string.
  EXPECT_EQ(api->SetStationLogo(h, "/nonexistent/logo.png"), 1);
  EXPECT_EQ(api->SetAlbumArt(h, nullptr), 1);
  EXPECT_STREQ(api->GetServerKey(h), "");

  StreamHandle* o = api->CreateStream(kOverridingKind, "o");
  ASSERT_NE(o, nullptr);
  auto& s = static_cast<OverridingStreamer&>(*o->streamer);
  EXPECT_EQ(api->UsesSubProtocol(o), 1);
  EXPECT_EQ(api->SetStationLogo(o, "/srv/logo.png"), 0);
  EXPECT_EQ(s.logoPath, "/srv/logo.png");
  EXPECT_EQ(api->SetAlbumArt(o, nullptr), 0);
  EXPECT_EQ(s.artPath, "");
  EXPECT_STREQ(api->GetServerKey(o), "aa:bb");
  api->DestroyStream(o);
}

TEST_F(ApiTest, SmallOperations) {
  EXPECT_STREQ(TALVEX_Ventrix_Init()->GetModuleText(), "");
  EXPECT_EQ(api->GetSampleRateCount(), 9);
  // These two calls have no result to compare: the check is that a null output pointer is
  // survived.
  api->GetCapabilities(h, nullptr);
  api->GetDefaultSettings(nullptr);
  EXPECT_EQ(api->ApplySettings(h, nullptr), 0);
  api->SetSubProtocol(h, PROTOCOL_HLS_FILE);
  EXPECT_EQ(streamer().subProtocolKind, PROTOCOL_HLS_FILE);
  api->SetFrameMarkerEnabled(h, 1);
  EXPECT_TRUE(streamer().frameMarkerEnabled);
  EXPECT_EQ(api->GetFrameSize(h), 48);
  EXPECT_EQ(api->GetChannels(h), 2);
}

int CountingTimeout(void* user, int polling) {
  // Slot 0 counts calls with polling 0, slot 1 those with any other value.
  auto* calls = static_cast<std::array<int, 2>*>(user);
  ++(*calls)[polling ? 1 : 0];
  return 0x100;  // only the lowest byte counts: no time-out
}

int ExpiredTimeout(void*, int) { return 1; }

TEST_F(ApiTest, TimeoutCallbackIsKeptOnlyWhileStored) {
  CStreamer& s = streamer();
  EXPECT_FALSE(s.CheckTimeout());
  std::array<int, 2> calls{};
  s.SetTimeoutCallback(WrappedTimeout(CountingTimeout, &calls));
  // The callback returns 0x100, whose lowest byte is 0, so the check stays false although the
  // callback ran.
  EXPECT_FALSE(s.CheckTimeout());
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 0);
  s.SetTimeoutCallback(WrappedTimeout(ExpiredTimeout, nullptr));
  EXPECT_TRUE(s.CheckTimeout());
  s.ResetTimeoutCallback();
  EXPECT_FALSE(s.CheckTimeout());
  // A wrapper around a null function can be stored too and then never reports a time-out.
  s.SetTimeoutCallback(WrappedTimeout(nullptr, nullptr));
  EXPECT_FALSE(s.CheckTimeout());
}

TEST(WrappedTimeoutTest, PassesOneOnlyForOne) {
  std::array<int, 2> calls{};
  WrappedTimeout t(CountingTimeout, &calls);
  // The copy carries the same user pointer, so its calls are counted in the same array.
  WrappedTimeout copy = t;
  copy(1);
  // Only exactly 1 reaches the callback as polling; 7 arrives as 0, which together with the call
  // below makes two counts in slot 0.
  copy(7);
  copy(0);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(calls[0], 2);
}

}  // namespace
