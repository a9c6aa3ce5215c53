// hls_ftp end to end through the operation table: an MP3 stream pushed at the
// audio's own pace into a folder of a real vsftpd, watched in that folder and
// in the commands that reached the server; and the answers of a server that
// nobody runs and of a refused login.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/StoreCurl.h"
#include "support/ApiStream.h"
#include "support/FtpServer.h"
#include "support/HlsFolder.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/PeerStall.h"
#include "support/ProcessTree.h"
#include "support/StalledStream.h"

namespace {

using Strings = std::vector<std::string>;

constexpr double kPace = 1.1;  // segment names have one-second resolution
constexpr int kBlockMs = 20;
constexpr double kAudioSeconds = 5.5;
constexpr int kListSize = 3;
constexpr int kRate = 44100;

// Leftovers of an earlier run of this stream, and files of others.
const Strings kLeftovers = {"radio-20240101-120000.ts", "radio-20240101-120001.ts.tmp"};
const Strings kOthers = {"notes.txt", "radio-hd-20240101-120000.ts", "radio-hd.m3u8", "radio-x.ts"};

void MakeFiles(const std::string& folder, const Strings& names) {
  for (const std::string& name : names) std::ofstream(folder + "/" + name) << "x";
}

StreamSettings FtpSettings(const char* host, uint16_t port, const char* password) {
  StreamSettings s = LoopbackSettings(port, RATE_44K1);
  s.host = host;
  s.mount = "radio";
  s.user = FtpServer::kUser;
  s.password = password;
  s.name = "Test Radio";
  s.segmentDuration = 1.0;
  s.listSize = kListSize;
  return s;
}

TEST(HlsFtpStream, PublishesOnTheServerAndCleansUp) {
  FtpServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  const std::string folder = server.MakeFolder("hls");
  MakeFiles(folder, kLeftovers);
  MakeFiles(folder, kOthers);
  const Strings others(kOthers.begin(), kOthers.end());

  LogCapture log(3);
  ApiStream s(PROTOCOL_HLS_FTP, "radio");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  const StreamSettings settings = FtpSettings("127.0.0.1/hls", server.Port(), FtpServer::kPassword);
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  server.ClearLog();
  ASSERT_TRUE(s.Connect()) << s.Status() << server.Logs();
  EXPECT_EQ(s.State(), STATE_CONNECTED);
  // The connect removed this stream's leftovers and nothing else, by absolute names.
  EXPECT_EQ(FolderNames(folder), others);
  Strings deleted = server.Commands({"DELE"});
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (Strings{"DELE " + folder + "/radio-20240101-120000.ts",
                              "DELE " + folder + "/radio-20240101-120001.ts.tmp"}));

  // Pushed at the audio's pace, watching the folder.
  static const std::regex segmentName("radio-[0-9]{8}-[0-9]{6}\\.ts");
  std::set<std::string> segmentsSeen;
  std::set<size_t> listedCounts;
  const size_t block = kRate * kBlockMs / 1000;
  const size_t total = static_cast<size_t>(kRate * kAudioSeconds);
  const StereoTone tone(kRate, total);
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += block) {
    const size_t n = std::min(block, total - done);
    ASSERT_GE(s.Push(tone.left.data() + done, tone.right.data() + done, n, static_cast<int64_t>(done)), 0)
        << s.Status();
    for (const std::string& name : FolderNames(folder))
      if (std::regex_match(name, segmentName)) segmentsSeen.insert(name);
    const Playlist p = ReadPlaylist(folder + "/radio.m3u8");
    if (p.present) listedCounts.insert(p.segments.size());
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<int64_t>((done + n) * 1e6 * kPace / kRate)));
  }
  EXPECT_GE(segmentsSeen.size(), static_cast<size_t>(kListSize + 1));
  EXPECT_EQ(listedCounts, std::set<size_t>{kListSize});

  // Segments and playlist were written under temporary names and renamed over.
  const Strings renames = server.Commands({"RNFR", "RNTO"});
  ASSERT_GE(renames.size(), 2u);
  bool playlistRenamed = false;
  for (size_t i = 0; i + 1 < renames.size(); i += 2) {
    EXPECT_EQ(renames[i], "RNFR " + renames[i + 1].substr(5) + ".tmp");
    if (renames[i + 1] == "RNTO " + folder + "/radio.m3u8") playlistRenamed = true;
  }
  EXPECT_TRUE(playlistRenamed) << ::testing::PrintToString(renames);

  // What a player finds: every listed segment, decodable as MP3.
  const Playlist live = ReadPlaylist(folder + "/radio.m3u8");
  ASSERT_EQ(live.segments.size(), static_cast<size_t>(kListSize));
  for (const std::string& name : FolderNames(folder))
    EXPECT_TRUE(name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) << name;
  const std::string copy = EndedCopy(folder + "/radio.m3u8", "copy.m3u8");
  const ProcessResult decoded = DecodePlaylist(copy);
  EXPECT_TRUE(decoded.Ok()) << decoded.Describe();
  const ProbedAudio probed = ProbeAudioPath(copy);
  EXPECT_EQ(probed.codec, "mp3") << probed.process.Describe();
  EXPECT_EQ(probed.rate, kRate);
  std::filesystem::remove(copy);

  // The end removes the playlist and every segment, and nothing else.
  EXPECT_TRUE(s.Close()) << s.Status();
  // The connection and its login serve the whole stream: one login for each
  // connection that transfers at the same time need (an open file, and a
  // command beside it), not one for each of the many files and commands.
  EXPECT_GE(server.Commands({"STOR"}).size(), static_cast<size_t>(kListSize + 1));
  EXPECT_LE(server.Commands({"USER"}).size(), 2u) << ::testing::PrintToString(server.Commands());
  EXPECT_EQ(FolderNames(folder), others);
  for (const LogLineSeen& l : log.Lines()) {
    // Segment names have one-second resolution: on a loaded machine the pacing
    // loop can catch up within one second, and the muxer notes the name clash.
    if (l.text.find("Duplicated segment filename detected") != std::string::npos) continue;
    ADD_FAILURE() << l.level << " " << l.text;
  }
}

TEST(HlsFtpStream, ConnectFailures) {
  FtpServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  server.MakeFolder("hls");
  const uint16_t livePort = server.Port();
  struct Case {
    const char* what;
    bool stopped;
    const char* host;
    const char* password;
    const char* status;
  };
  const Case cases[] = {
      {"wrong password", false, "127.0.0.1/hls", "wrong", "Login denied"},
      {"missing folder", false, "127.0.0.1/nothing", FtpServer::kPassword,
       "Access denied to remote resource"},
      {"nobody listens", true, "127.0.0.1/hls", FtpServer::kPassword, "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopped) server.Stop();
    ApiStream s(PROTOCOL_HLS_FTP, "radio");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
    ASSERT_TRUE(s.Apply(FtpSettings(c.host, livePort, c.password))) << s.Status();
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), c.status);
  }
}

// The back-end's limit on one wait for a stalled server, libcurl's
// one-second steps in its own waits for a reply, and slack.
constexpr double kWaitBound = std::max(CStoreCurl::kReplyLimitS, CStoreCurl::kStallLimitS) + 1.0 + 2.0;

// A server that stops answering mid-stream. No push waits longer than the
// back-end's limit (or, when the host's callback says time is up, than the
// host allows); the stream fails, and the close does not wait again.
TEST(HlsFtpStream, StalledServerFailsTheStream) {
  FtpServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  server.MakeFolder("hls");
  // The stream fails within a segment's time, a wait's limit and slack.
  const StallCase cases[] = {
      {"the back-end's own limits", 0, kWaitBound, 1.0 + kWaitBound, "FTP "},
      {"the host's callback", 0.5, 5.0, 1.0 + kWaitBound, "ended by the host's time-out"},
  };
  const size_t block = kRate * kBlockMs / 1000;
  const StereoTone tone(kRate, kRate * 16);
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    ApiStream s(PROTOCOL_HLS_FTP, "radio");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
    ASSERT_TRUE(s.Apply(FtpSettings("127.0.0.1/hls", server.Port(), FtpServer::kPassword))) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    ExpectFailedInTime(RunIntoAStall(s, server.Pid(), tone, kRate, block, c.hostSeconds), c);
  }
  // The stalled sessions end with the server.
  EXPECT_EQ(StopAndListLeft(server), std::vector<std::string>{});
}

// A connect to a server that accepts but never greets ends when the host's
// callback says time is up, long before the back-end's own limit.
TEST(HlsFtpStream, HostEndsAConnectToAStalledServer) {
  FtpServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  server.MakeFolder("hls");
  ApiStream s(PROTOCOL_HLS_FTP, "radio");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  ASSERT_TRUE(s.Apply(FtpSettings("127.0.0.1/hls", server.Port(), FtpServer::kPassword))) << s.Status();
  PeerStall stall(server.Pid());
  HostDeadline host{1.0};
  host.Start();
  EXPECT_FALSE(s.Connect(HostDeadline::Callback, &host));
  EXPECT_LT(SecondsSince(host.start), 5.0);
  EXPECT_GT(host.calls, 1);
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), "connect time-out");
}

}  // namespace
