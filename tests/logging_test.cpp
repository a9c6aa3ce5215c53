// Log levels, the data flag, redirection and the media-library and SSH bridges.
#include <gtest/gtest.h>

#include <memory>

#include "log/Log.h"
#include "support/LogCapture.h"
#include "support/TestStreamer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// MediaLogCallback takes a va_list, so this wrapper packs its variadic arguments into one. The
// tests can then log as a libav call site would, with a context, a level and a printf format.
void MediaLog(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MediaLogCallback(context, level, format, args);
  va_end(args);
}

TEST(Logging, ThresholdDecidesAndDataFlagIsAdded) {
  LogCapture capture(2);
  LOG_MAIN(2) << "error " << 42;
  LOG_MAIN(3) << "warning";
  LOG_DATA(2) << "data error";
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].text, "error 42");
  // The data flag adds 256 to the reported level but plays no part in the threshold comparison:
  // level 2 passes the threshold of 2 and arrives as 258.
  EXPECT_EQ(lines[1].level, 256 + 2);
  EXPECT_EQ(lines[1].text, "data error");
}

TEST(Logging, SiteBelowThresholdBuildsNothing) {
  LogCapture capture(2);
  int evaluated = 0;
  // The lambda counts its own calls, so the test can tell a message that was never built from one
  // built and then discarded. Operands of a suppressed log line do not run, so needed side effects
  // must not be placed there.
  auto piece = [&] {
    ++evaluated;
    return std::string("x");
  };
  LOG_MAIN(3) << piece();
  EXPECT_EQ(evaluated, 0);
  LOG_MAIN(2) << piece();
  EXPECT_EQ(evaluated, 1);
}

TEST(Logging, NullPiecesAndWideText) {
  LogCapture capture(9);
  const char* none = nullptr;
  LOG_MAIN(4) << "a " << none << " b";
  // Three-byte characters and one outside the Basic Multilingual Plane.
  const std::string text = "\xE2\x82\xAC\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x8E\xB5 end";
  LOG_MAIN(4) << text;
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "a (null) b");
  EXPECT_EQ(lines[1].text, text);
}

int g_otherCalls = 0;
void OtherCallback(void*, int, const char*) { ++g_otherCalls; }

TEST(Logging, CallbackRedirectionAndSilence) {
  {
    LogCapture capture(9);
    SetLogCallback(OtherCallback, nullptr);
    LOG_MAIN(2) << "to the other";
    EXPECT_EQ(g_otherCalls, 1);
    EXPECT_TRUE(capture.Lines().empty());
    // A null callback silences logging instead of bringing back an earlier one, so the count below
    // stays at 1.
    SetLogCallback(nullptr, nullptr);
    LOG_MAIN(2) << "to nobody";
    EXPECT_EQ(g_otherCalls, 1);
  }
}

TEST(Logging, RecordFunctionNameCut) {
  struct Case {
    const char* func;
    const char* name;
  };
  // The name runs from the last space before the parenthesis up to the parenthesis, which drops
  // the return type and the arguments. Text with no parenthesis is kept whole, spaces included.
  const Case cases[] = {{"", ""},
                        {"int CStreamer::Prepare(int)", "CStreamer::Prepare"},
                        {"Prepare(int)", "Prepare"},
                        {"no parenthesis here", "no parenthesis here"}};
  for (const Case& c : cases) {
    LogRecord record(2, c.func, 7, "", nullptr);
    EXPECT_STREQ(record.GetFunc(), c.name);
    EXPECT_EQ(record.GetLine(), 7u);
    EXPECT_EQ(record.GetObjectPtr(), nullptr);
    EXPECT_GT(record.GetTime().first, 1600000000);
  }
}

class MediaBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    streamer = std::make_shared<TestStreamer>(PROTOCOL_UDP, "News");
    context = avformat_alloc_context();
    // The bridge finds the stream for its prefix through this raw pointer. The context does not
    // own the streamer, so the pointer stays set after the shared_ptr is reset, which the
    // dead-stream test relies on.
    context->opaque = streamer.get();
  }
  void TearDown() override { avformat_free_context(context); }
  std::shared_ptr<TestStreamer> streamer;
  AVFormatContext* context = nullptr;
};

TEST_F(MediaBridge, LevelsPrefixAndDroppedLines) {
  LogCapture capture(9);
  MediaLog(context, AV_LOG_WARNING, "late packet %d\n", 3);
  MediaLog(nullptr, AV_LOG_ERROR, "no context\n");
  MediaLog(context, AV_LOG_INFO, "info\n");
  MediaLog(context, AV_LOG_VERBOSE, "verbose\n");
  MediaLog(context, AV_LOG_DEBUG, "debug\n");
  MediaLog(context, AV_LOG_INFO, "Opening '%s' for %s\n", "x", "writing");
  MediaLog(context, AV_LOG_WARNING, "Trying to remove %d samples, but the queue is empty\n", 4);
  MediaLog(context, AV_LOG_WARNING, "%d frames left in the queue on closing\n", 2);
  // A message that formats to nothing is still delivered, as the prefix alone; it is the fourth
  // line expected below.
  MediaLog(context, AV_LOG_ERROR, "%s", "");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 256 + 3);
  EXPECT_EQ(lines[0].text, "News [udp]: late packet 3\n");
  EXPECT_EQ(lines[1].level, 256 + 2);
  EXPECT_EQ(lines[1].text, "no context\n");
  EXPECT_EQ(lines[2].level, 256 + 4);
  EXPECT_EQ(lines[3].text, "News [udp]: ");
}

TEST_F(MediaBridge, DeadStreamGetsNoPrefixAndMainThresholdGates) {
  LogCapture capture(9);
  streamer.reset();
  MediaLog(context, AV_LOG_WARNING, "after\n");
  SetLogLevel(2);
  // At 9 the data threshold alone would admit this warning of level 3. The main threshold of 2 is
  // what drops it, so a media line has to pass both.
  DataLogger->threshold = 9;
  MediaLog(context, AV_LOG_WARNING, "gated\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "after\n");
}

TEST(SshBridge, PrioritiesAndDroppedConfigLine) {
  LogCapture capture(9);
  // The callback receives the address of this string as its user data and writes the name and a
  // colon before the text, so the string must outlive the calls.
  std::string name = "Feed [hls_sftp mp3]";
  SshSessionLogCallback(nullptr, 0, "fatal", &name);
  SshSessionLogCallback(nullptr, 1, "ssh_config_parse_line: Unsupported option \"x\"", &name);
  SshSessionLogCallback(nullptr, 1, "warning", &name);
  SshSessionLogCallback(nullptr, 2, "protocol", &name);
  SshSessionLogCallback(nullptr, 3, "packet", &name);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].text, "Feed [hls_sftp mp3]: fatal");
  EXPECT_EQ(lines[1].level, 8);
  EXPECT_EQ(lines[2].level, 9);
}

}  // namespace
