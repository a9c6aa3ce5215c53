// HLS into a local folder, end to end through the operation table: MP3 and AAC
// streams pushed at the audio's own pace, watched in the folder as a player
// would find it, and checked with Debian's ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiStream.h"
#include "support/HlsFolder.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Segment names have one-second resolution, so the audio goes in no faster
// than real time; a little slower keeps two segment starts out of one second
// even when a segment comes out one frame short.
constexpr double kPace = 1.1;
constexpr int kBlockMs = 20;
constexpr double kAudioSeconds = 5.5;
constexpr int kListSize = 3;

// What a folder holds before the stream starts: leftovers of an earlier run
// of this stream, and files of another stream ("radio-hd") and of nobody.
const std::vector<std::string> kLeftovers = {"radio-20240101-120000.ts", "radio-20240101-120001.ts.tmp"};
const std::vector<std::string> kOthers = {"notes.txt",
                                          "radio-hd-20240101-120000.ts",
                                          "radio-hd-20240101-120001.ts.tmp",
                                          "radio-hd.m3u8",
                                          "radio-x.ts",
                                          "radio.txt"};

struct StreamCase {
  const char* what;
  int encoder;
  int rateIndex;
  int rate;
  const char* codec;
};

// What the folder showed while the stream ran.
struct Watch {
  std::set<std::string> before;
  bool sawTemporary = false;
  std::set<std::string> badNames;
  int mostSegmentsWithoutPlaylist = 0;
  int segmentsAtFirstPlaylist = -1;
  std::set<size_t> listedCounts;
  std::vector<long> sequences;
  std::set<std::string> listedButMissing;

  void Look(const std::string& folder) {
    static const std::regex segmentName("radio-[0-9]{8}-[0-9]{6}\\.ts");
    const std::vector<std::string> names = FolderNames(folder);
    const std::set<std::string> present(names.begin(), names.end());
    int segments = 0;
    for (const std::string& name : names) {
      if (before.count(name)) continue;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
        sawTemporary = true;
      else if (std::regex_match(name, segmentName))
        ++segments;
      else if (name != "radio.m3u8")
        badNames.insert(name);
    }
    Playlist p = ReadPlaylist(folder + "/radio.m3u8");
    if (!p.present) {
      mostSegmentsWithoutPlaylist = std::max(mostSegmentsWithoutPlaylist, segments);
      return;
    }
    if (segmentsAtFirstPlaylist < 0) segmentsAtFirstPlaylist = segments;
    listedCounts.insert(p.segments.size());
    sequences.push_back(p.mediaSequence);
    for (const std::string& s : p.segments)
      if (!present.count(s)) listedButMissing.insert(s);
  }
};

void MakeFiles(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) std::ofstream(dir.File(name)) << "x";
}

// Pushes a tone block by block at the pace above, looking at the folder after each block.
void PushWatched(ApiStream& s, int rate, const std::string& folder, Watch& watch) {
  const size_t block = static_cast<size_t>(rate * kBlockMs / 1000);
  const size_t total = static_cast<size_t>(rate * kAudioSeconds);
  const StereoTone tone(rate, total);
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += block) {
    const size_t n = std::min(block, total - done);
    ASSERT_GE(s.Push(tone.left.data() + done, tone.right.data() + done, n, static_cast<int64_t>(done)), 0)
        << s.Status();
    watch.Look(folder);
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<int64_t>((done + n) * 1e6 * kPace / rate)));
  }
}

void RunStream(const StreamCase& c, ApiStream& s, const TempDir& dir) {
  SCOPED_TRACE(c.what);
  MakeFiles(dir, kLeftovers);
  MakeFiles(dir, kOthers);
  ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
  StreamSettings settings;
  s->GetDefaultSettings(&settings);
  const std::string folder = dir.Path();
  settings.host = folder.c_str();
  settings.mount = "radio";
  settings.name = "Test Radio";
  settings.description = "Test Provider";
  settings.sampleRateIndex = c.rateIndex;
  settings.bitrate = 128000;
  settings.segmentDuration = 1.0;
  settings.listSize = kListSize;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();
  EXPECT_EQ(s.State(), STATE_CONNECTED);

  // The connect removed this stream's leftovers and nothing else.
  const std::vector<std::string> others(kOthers.begin(), kOthers.end());
  EXPECT_EQ(FolderNames(folder), others);

  Watch watch;
  watch.before.insert(kOthers.begin(), kOthers.end());
  PushWatched(s, c.rate, folder, watch);
  EXPECT_FALSE(watch.sawTemporary);
  EXPECT_TRUE(watch.badNames.empty()) << ::testing::PrintToString(watch.badNames);
  EXPECT_EQ(watch.mostSegmentsWithoutPlaylist, kListSize - 1);
  EXPECT_EQ(watch.segmentsAtFirstPlaylist, kListSize);
  EXPECT_EQ(watch.listedCounts, std::set<size_t>{kListSize});
  EXPECT_TRUE(watch.listedButMissing.empty()) << ::testing::PrintToString(watch.listedButMissing);
  ASSERT_FALSE(watch.sequences.empty());
  EXPECT_TRUE(std::is_sorted(watch.sequences.begin(), watch.sequences.end()))
      << ::testing::PrintToString(watch.sequences);
  EXPECT_GT(watch.sequences.back(), watch.sequences.front()) << ::testing::PrintToString(watch.sequences);

  // A player's view of the stream so far.
  const Playlist live = ReadPlaylist(dir.File("radio.m3u8"));
  ASSERT_EQ(live.segments.size(), static_cast<size_t>(kListSize));
  const std::string copy = EndedCopy(dir.File("radio.m3u8"), "copy.m3u8");
  const ProcessResult decoded = DecodePlaylist(copy);
  EXPECT_TRUE(decoded.Ok()) << decoded.Describe();
  const ProbedAudio probed = ProbeAudioPath(copy);
  EXPECT_TRUE(probed.process.Ok()) << probed.process.Describe();
  EXPECT_EQ(probed.codec, c.codec);
  EXPECT_EQ(probed.rate, c.rate);
  EXPECT_EQ(probed.channels, 2);
  const ProcessResult programs = ProbePrograms(ReadFile(dir.File(live.segments.front())));
  EXPECT_EQ(ProbeValue(programs.out, "TAG:service_name"), "Test Radio") << programs.Describe();
  EXPECT_EQ(ProbeValue(programs.out, "TAG:service_provider"), "Test Provider") << programs.Describe();
  std::filesystem::remove(copy);

  // The end removes the playlist and every segment, and nothing else.
  EXPECT_TRUE(s.Close()) << s.Status();
  EXPECT_EQ(FolderNames(folder), others);
}

TEST(HlsStream, PublishesIntoAFolderAndCleansUp) {
  const StreamCase cases[] = {
      {"mp3", ENCODER_MP3, RATE_44K1, 44100, "mp3"},
      {"aac", ENCODER_AAC, RATE_48K, 48000, "aac"},
  };
  // Created here: creating a stream registers the creators, which is not for two threads at once.
  std::vector<std::unique_ptr<ApiStream>> streams;
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (const StreamCase& c : cases) {
    streams.push_back(std::make_unique<ApiStream>(PROTOCOL_HLS_FILE, c.what));
    ASSERT_TRUE(*streams.back());
    dirs.push_back(std::make_unique<TempDir>());
  }
  LogCapture log(3);
  // In parallel: each runs for seconds at the audio's own pace.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i)
    threads.emplace_back([&, i] { RunStream(cases[i], *streams[i], *dirs[i]); });
  for (std::thread& t : threads) t.join();
  // Not a failure anywhere, deletions at the end included, and no warning of
  // the media library about what the module handed it ("frame size not set").
  for (const LogLineSeen& l : log.Lines()) ADD_FAILURE() << l.level << " " << l.text;
}

}  // namespace

namespace {

// A stream destroyed while connected still ends its publication: the trailer
// writes the last segment and playlist and the end removes them, before the
// back-end goes with the streamer.
TEST(HlsStream, DestroyedWhileConnectedLeavesNothing) {
  TempDir dir;
  MakeFiles(dir, kOthers);
  {
    ApiStream s(PROTOCOL_HLS_FILE, "radio");
    ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
    StreamSettings settings;
    s->GetDefaultSettings(&settings);
    const std::string folder = dir.Path();
    settings.host = folder.c_str();
    settings.mount = "radio";
    settings.sampleRateIndex = RATE_48K;
    settings.bitrate = 128000;
    settings.segmentDuration = 1.0;
    settings.listSize = kListSize;
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    // One segment and a half, at once: the first segment is out.
    const StereoTone tone(48000, 72000);
    ASSERT_GE(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0), 0) << s.Status();
    EXPECT_EQ(FolderNames(folder).size(), kOthers.size() + 1);
  }
  const std::vector<std::string> others(kOthers.begin(), kOthers.end());
  EXPECT_EQ(FolderNames(dir.Path()), others);
}

}  // namespace
