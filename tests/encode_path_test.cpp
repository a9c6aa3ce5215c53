// The audio path: how pushed samples become frames, packets and time stamps,
// and what a failure leaves in the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/EncodedAudio.h"
#include "support/LogCapture.h"
#include "support/WrappingClock.h"

namespace {

// s16le stereo with frames of 1152 samples: every packet is one frame, in order,
// so the samples and time stamps of each frame can be read back.
constexpr int kFrame = 1152;

// The fixture prepares a recording stream and a test signal long enough for eight frames. Prepare
// derives the frame size from the payload limit, so both the limit and the encoder must be set
// before it is called.
class FramedPcm : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<TestStreamer>(PROTOCOL_UDP, "pcm");
    // Stereo s16 takes 4 bytes per sample, so 1152 * 4 = 4608 payload bytes give frames of 1152
    // samples.
    s->maxPayload = kFrame * 2 * 2;
    ASSERT_TRUE(s->SelectEncoder(ENCODER_S16LE));
    PrepareParams p;
    p.sampleRate = 48000;
    ASSERT_TRUE(s->Prepare(p));
    ASSERT_EQ(s->frameSize, kFrame);
    // Sample i of the whole stream carries i on the left and -i on the right.
    for (int i = 0; i < 8 * kFrame; ++i) {
      // 8 * 1152 = 9216 stays below 32768, so the modulo does not wrap here and i / 32768 comes
      // back from the 16-bit conversion as exactly i. A longer signal would make sample numbers
      // ambiguous.
      left.push_back(static_cast<float>(i % 32768) / 32768);
      right.push_back(-static_cast<float>(i % 32768) / 32768);
    }
  }
  // Position and time stamp are separate arguments, so a test can push adjoining samples with a
  // time stamp that does not match them.
  int Push(size_t from, size_t n, int64_t pts) {
    return s->EncodeAndSend(nullptr, left.data() + from, right.data() + from, n, pts, WrappedTimeout());
  }
  // The stream sample that a packet's first sample came from.
  static int FirstSample(const RecordedPacket& p) {
    // Copying two bytes into an int16_t avoids a misaligned read and relies on a little-endian
    // host, since the packets are s16le. Left comes first in each pair, so packet k yields k *
    // 1152.
    int16_t v;
    std::memcpy(&v, p.data.data(), 2);
    return v;
  }

  std::unique_ptr<TestStreamer> s;
  std::vector<float> left, right;
};

TEST_F(FramedPcm, KeepsWhatDoesNotFillAFrameAndFinishesItFromTheNextCall) {
  EXPECT_EQ(Push(0, 1000, 500), 0);
  EXPECT_TRUE(s->packets.empty());
  // 1000 is less than 1152, so no packet is made. The stored time stamp belongs to the first
  // pending sample.
  EXPECT_EQ(s->pendingCount, 1000);
  EXPECT_EQ(s->storedPts, 500);

  // The second call's own time stamp is not used: its samples follow the pending ones.
  EXPECT_EQ(Push(1000, 1000, 99999), 0);
  ASSERT_EQ(s->packets.size(), 1u);
  EXPECT_EQ(s->packets[0].pts, 500);
  EXPECT_EQ(s->packets[0].duration, static_cast<uint32_t>(kFrame));
  ASSERT_EQ(s->packets[0].data.size(), static_cast<size_t>(kFrame * 4));
  // The frame joins 1000 pending samples with the first 152 of the second call. Checking every
  // value on both sides would show a gap, a repeat or swapped channels at that seam.
  for (int i = 0; i < kFrame; ++i) {
    int16_t l, r;
    std::memcpy(&l, &s->packets[0].data[i * 4], 2);
    std::memcpy(&r, &s->packets[0].data[i * 4 + 2], 2);
    ASSERT_EQ(l, i) << i;
    ASSERT_EQ(r, -i) << i;
  }
  // Of the second 1000 samples 152 completed the frame and 848 wait. Their time stamp moves on by
  // one frame, to 500 + 1152 = 1652.
  EXPECT_EQ(s->pendingCount, 848);
  EXPECT_EQ(s->storedPts, 500 + kFrame);
}

TEST_F(FramedPcm, WholeFramesComeStraightFromTheCallAndTheRestWaits) {
  // 3 frames and 7 samples at once, then 1, F - 1, F and F + 1.
  size_t at = 0;
  // The pending count goes 7, 8, 7, 7, 8: the single sample adds to the rest, 8 + 1151 = 1159
  // fills a frame and leaves 7, and the last two calls leave 7 and 8.
  const std::vector<size_t> sizes = {3 * kFrame + 7, 1, kFrame - 1, kFrame, kFrame + 1};
  for (size_t n : sizes) {
    ASSERT_EQ(Push(at, n, 10000 + static_cast<int64_t>(at)), 0);
    at += n;
  }
  // The sizes add up to 6920 samples, which is 6 whole frames and 8 samples left over. The stored
  // time stamp therefore ends at 10000 + 6912 = 16912.
  const size_t frames = at / kFrame;
  ASSERT_EQ(s->packets.size(), frames);
  for (size_t k = 0; k < frames; ++k) {
    EXPECT_EQ(s->packets[k].pts, 10000 + static_cast<int64_t>(k * kFrame)) << k;
    EXPECT_EQ(FirstSample(s->packets[k]), static_cast<int>(k * kFrame)) << k;
  }
  EXPECT_EQ(s->pendingCount, static_cast<int>(at % kFrame));
  EXPECT_EQ(s->storedPts, 10000 + static_cast<int64_t>(frames * kFrame));
}

TEST_F(FramedPcm, PushingNothingChangesNothing) {
  EXPECT_EQ(Push(0, 0, 7), 0);
  EXPECT_EQ(s->pendingCount, 0);
  EXPECT_EQ(s->storedPts, 0);
  ASSERT_EQ(Push(0, 10, 7), 0);
  // An empty push must not replace the time stamp of the 10 waiting samples: 7 stays and 900 is
  // ignored.
  EXPECT_EQ(Push(10, 0, 900), 0);
  EXPECT_EQ(s->pendingCount, 10);
  EXPECT_EQ(s->storedPts, 7);
  EXPECT_TRUE(s->packets.empty());
}

TEST_F(FramedPcm, AFailedSendFailsTheStreamAndLeavesNoCallbackStored) {
  LogCapture log;
  // A whole frame is pushed so that the send is reached within this very call; fewer samples would
  // just wait and return 0.
  s->failSend = true;
  EXPECT_EQ(Push(0, kFrame, 0), -1);
  EXPECT_TRUE(s->storedDuringSend);
  // The callback belongs to the caller of EncodeAndSend, so it has to be dropped on the failing
  // path as well as on the normal one.
  EXPECT_FALSE(s->storedTimeout.has_value());
  EXPECT_EQ(s->State(), STATE_FAILED);
  EXPECT_EQ(s->lastError, "Failed to send data");
  EXPECT_TRUE(log.Contains("pcm [udp s16le]: SendPacket failed"));
}

// A class that says why its send failed: the status keeps the words hosts
// know and gives the reason after them (it used to be the reason alone).
TEST_F(FramedPcm, AFailedSendKeepsTheWordsAndGivesTheClassReason) {
  struct Case {
    const char* reason;
    const char* status;
  };
  const Case cases[] = {
      {"shout overflow buffers", "Failed to send data: shout overflow buffers"},
      {"Broken pipe (peer 127.0.0.1:1935)", "Failed to send data: Broken pipe (peer 127.0.0.1:1935)"},
      {"Failed to send data", "Failed to send data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SetUp();
    s->failSend = true;
    s->sendFailure = c.reason;
    EXPECT_EQ(Push(0, kFrame, 0), -1);
    EXPECT_EQ(s->State(), STATE_FAILED);
    EXPECT_EQ(s->lastError, c.status);
  }
}

// A failed call keeps none of its samples, nor those it was to complete: what
// waits for the next frame never grows beyond one, however long the host
// pushes into the failed stream.
TEST_F(FramedPcm, AFailedStreamKeepsNoSamples) {
  struct Case {
    const char* name;
    void (*breakStream)(TestStreamer&);
    const char* status;
  };
  const Case cases[] = {
      {"send", [](TestStreamer& t) { t.failSend = true; }, "Failed to send data"},
      {"encoder", [](TestStreamer& t) { DrainEncoder(t); }, "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(Push(0, 1000, 0), 0);
    c.breakStream(*s);
    EXPECT_EQ(Push(1000, 1024, 1000), -1);
    EXPECT_EQ(s->pendingCount, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Push(0, 1024, 2024 + i * 1024), -1);
    EXPECT_EQ(s->pendingCount, 0);
    EXPECT_LE(s->leftPlane.capacity, static_cast<uint64_t>(kFrame));
    EXPECT_LE(s->rightPlane.capacity, static_cast<uint64_t>(kFrame));
    EXPECT_EQ(s->State(), STATE_FAILED);
    EXPECT_EQ(s->lastError, c.status);
  }
}

TEST_F(FramedPcm, AnEncoderThatTakesNoMoreFramesFailsTheStream) {
  LogCapture log;
  // A drained encoder has been told that its input ended. libavcodec then answers a further frame
  // with its end-of-file error, whose text becomes the stream's last error.
  DrainEncoder(*s);
  EXPECT_EQ(Push(0, kFrame, 0), -1);
  EXPECT_EQ(s->State(), STATE_FAILED);
  EXPECT_EQ(s->lastError, "End of file");
  EXPECT_TRUE(log.Contains("pcm [udp s16le]: ffmpeg send frame failed: End of file"));
}

TEST_F(FramedPcm, MissingPlanesFailTheCallInsteadOfBeingRead) {
  // The left plane is missing while the first buffer and the right plane are given, so neither of
  // those stands in for it. Nothing may be left pending from the refused call.
  EXPECT_EQ(s->EncodeAndSend(left.data(), nullptr, right.data(), 10, 0, WrappedTimeout()), -1);
  EXPECT_EQ(s->State(), STATE_FAILED);
  EXPECT_EQ(s->lastError, "Missing audio samples");
  EXPECT_EQ(s->pendingCount, 0);
}

// Time stamps that the frame positions cannot carry, that step back (a host's
// clock that restarts) or that jump further ahead than the class allows
// continue the stream's own timeline; later time stamps keep their distance
// to the one that jumped.
TEST_F(FramedPcm, TimeStampsOutOfRangeSteppingBackOrJumpingTooFarContinueTheTimeline) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t jumpLimit;
    std::vector<int64_t> pts;  // one frame per call
    std::vector<int64_t> sent;
    std::vector<std::string> logs;  // a part of each time stamp line, in order
  };
  const Case cases[] = {
      {"a first time stamp at the end of the range starts at 0",
       0,
       {kMax - 3000, kMax - 3000 + kFrame, kMax - 3000 + 2 * kFrame},
       {0, kFrame, 2 * kFrame},
       {"pcm [udp s16le]: time stamp 9223372036854772807 is out of range, continuing from 0"}},
      {"a jump to the end of the range continues after the last frame",
       0,
       {0, kFrame, kMax - 5000, kMax - 5000 + kFrame},
       {0, kFrame, 2 * kFrame, 3 * kFrame},
       {"pcm [udp s16le]: time stamp 9223372036854770807 is out of range, continuing from 2304"}},
      {"the lowest time stamps",
       0,
       {kMin, kMin + kFrame},
       {0, kFrame},
       {"is out of range, continuing from 0"}},
      {"without a limit a long jump is kept", 0, {0, 600 * 48000}, {0, 600 * 48000}, {}},
      {"a jump up to the limit is kept", 48000, {0, kFrame + 48000}, {0, kFrame + 48000}, {}},
      {"a longer jump continues the timeline",
       48000,
       {0, kFrame + 48001, 2 * kFrame + 48001},
       {0, kFrame, 2 * kFrame},
       {"pcm [udp s16le]: time stamp 49153 jumps 1.00002 s ahead, continuing from 1152"}},
      {"a step back continues after the last frame",
       0,
       {10000, 10000 + kFrame, 0, kFrame},
       {10000, 10000 + kFrame, 10000 + 2 * kFrame, 10000 + 3 * kFrame},
       {"pcm [udp s16le]: time stamp 0 jumps 0.256333 s back, continuing from 12304"}},
      {"a step back where jumps ahead are limited",
       48000,
       {0, kFrame, 100, 100 + kFrame},
       {0, kFrame, 2 * kFrame, 3 * kFrame},
       {"pcm [udp s16le]: time stamp 100 jumps 0.0459167 s back, continuing from 2304"}},
      {"the next frame's own time stamp is kept", 0, {500, 500 + kFrame}, {500, 500 + kFrame}, {}},
      {"a host's clock that wraps past the end runs on",
       0,
       {kMax - kFrame + 1, ClockAfter(kMax, 1), ClockAfter(kMax, kFrame + 1)},
       {0, kFrame, 2 * kFrame},
       {"pcm [udp s16le]: time stamp 9223372036854774656 is out of range, continuing from 0"}},
      {"across both ends of the range",
       48000,
       {0, kFrame, kMin, kMin + kFrame, kMin + 2 * kFrame, kMax - 10, ClockAfter(kMax - 10, kFrame),
        ClockAfter(kMax - 10, 2 * kFrame), 0, kFrame, 2 * kFrame},
       {0, kFrame, 2 * kFrame, 3 * kFrame, 4 * kFrame, 5 * kFrame, 6 * kFrame, 7 * kFrame, 8 * kFrame,
        9 * kFrame, 10 * kFrame},
       {"pcm [udp s16le]: time stamp -9223372036854775808 is out of range, continuing from 2304",
        "pcm [udp s16le]: time stamp 9223372036854775797 jumps 0.0722292 s back, continuing from 5760",
        "pcm [udp s16le]: time stamp 0 is out of range, continuing from 9216"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    s->ptsJumpLimit = c.jumpLimit;
    LogCapture log;
    for (size_t k = 0; k < c.pts.size(); ++k) ASSERT_EQ(Push(k * kFrame, kFrame, c.pts[k]), 0);
    std::vector<int64_t> sent;
    for (const RecordedPacket& p : s->packets) sent.push_back(p.pts);
    EXPECT_EQ(sent, c.sent);
    std::vector<LogLineSeen> lines;
    for (const LogLineSeen& l : log.Lines())
      if (l.text.find("time stamp") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.logs.size());
    for (size_t k = 0; k < lines.size(); ++k) {
      EXPECT_NE(lines[k].text.find(c.logs[k]), std::string::npos) << lines[k].text;
      EXPECT_EQ(lines[k].level, 256 + 3);
    }
  }
}

// The host's callback is what the media library's interrupt check reaches while a
// packet is handed on, and only then.
class AskingStreamer : public TestStreamer {
 public:
  using TestStreamer::TestStreamer;
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override {
    // The check runs before the packet is recorded, at the moment when the call's callback must be
    // in place.
    answers.push_back(CheckTimeout());
    return TestStreamer::SendPacket(packet, pts, duration);
  }
  std::vector<bool> answers;
};

TEST(EncodePath, TheCallsTimeoutCallbackIsStoredOnlyWhilePacketsAreSent) {
  AskingStreamer s(PROTOCOL_UDP, "t");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_S16LE));
  PrepareParams p;
  p.sampleRate = 48000;
  ASSERT_TRUE(s.Prepare(p));
  struct Host {
    int calls = 0;
    static int Callback(void* user, int polling) {
      auto* h = static_cast<Host*>(user);
      ++h->calls;
      // Returning the argument makes the answers show what was passed: the false results below
      // mean that the check hands over 0.
      return polling;
    }
  } host;
  std::vector<float> silence(2 * 48, 0.0f);
  ASSERT_EQ(s.EncodeAndSend(nullptr, silence.data(), silence.data() + 48, 96, 0,
                            WrappedTimeout(&Host::Callback, &host)),
            0);
  EXPECT_EQ(s.answers, std::vector<bool>({false, false}));
  EXPECT_EQ(host.calls, 2);
  EXPECT_FALSE(s.storedTimeout.has_value());
  // With the callback dropped the check answers false by itself, and the unchanged count of 2
  // proves that the host was not called again.
  EXPECT_FALSE(s.CheckTimeout());
  EXPECT_EQ(host.calls, 2);
}

TEST(EncodePath, PushingBeforePrepareFailsTheStream) {
  LogCapture log;
  TestStreamer s(PROTOCOL_UDP, "early");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  float sample = 0;
  // Even a count of 0 fails here, so the test for an open encoder comes before any shortcut for an
  // empty push.
  EXPECT_EQ(s.EncodeAndSend(nullptr, &sample, &sample, 0, 0, WrappedTimeout()), -1);
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.lastError, "Internal error");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "early [udp mp3]: CStreamer encode not configured!");
  EXPECT_EQ(lines[0].level, 256 + 2);
}

TEST(EncodePath, APreparedStreamStartsOverWithNothingPending) {
  auto s = OpenStream({ENCODER_MP3, 44100, 2, 128000});
  ASSERT_TRUE(s);
  const Tone tone(44100, 5000);
  PushTone(*s, tone, {5000}, 0);
  ASSERT_GT(s->pendingCount, 0);
  s->packets.clear();
  PrepareParams p;
  p.sampleRate = 44100;
  p.bitrate = 128000;
  // Preparing again without a close in between must drop the old rest.
  ASSERT_TRUE(s->Prepare(p));
  EXPECT_EQ(s->pendingCount, 0);
  EXPECT_EQ(s->lastPacketTime, 0);
  PushTone(*s, tone, {5000}, 0);
  // 5000 samples are 4 frames of 1152 and 392 more. Had the earlier 392 survived, 5392 samples
  // would leave 784.
  EXPECT_EQ(s->pendingCount, 5000 % 1152);
}

}  // namespace
