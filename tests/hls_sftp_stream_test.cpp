// HLS over SFTP end to end through the operation table, against a real
// OpenSSH sshd on loopback: an MP3 stream published in real time into a
// folder of the server, the server key as the host reads and pins it, and the
// connect failures a host sees.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/StoreSftp.h"
#include "support/ApiStream.h"
#include "support/HlsFolder.h"
#include "support/LogCapture.h"
#include "support/SshServer.h"
#include "support/StalledStream.h"
#include "support/TempDir.h"

namespace {

// Segment names have one-second resolution: the audio goes in a little slower than real time.
constexpr double kPace = 1.1;
constexpr int kRate = 44100;
constexpr int kBlock = kRate / 50;
constexpr double kAudioSeconds = 5.5;
constexpr int kListSize = 3;

const std::vector<std::string> kLeftovers = {"radio-20240101-120000.ts", "radio-20240101-120001.ts.tmp"};
const std::vector<std::string> kOthers = {"notes.txt", "radio-hd-20240101-120000.ts", "radio-hd.m3u8"};

const std::string kChangedEnd = ", connection refused unless you erase the current public key";

class HlsSftpStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()) << server_.Log(); }

  // An MP3 stream into the publication folder, its settings applied.
  std::unique_ptr<ApiStream> Prepared(const std::string& pin, uint16_t port = 0) {
    auto s = std::make_unique<ApiStream>(PROTOCOL_HLS_SFTP, "radio");
    EXPECT_TRUE(s->SetEncoder(ENCODER_MP3)) << s->Status();
    StreamSettings settings;
    (*s)->GetDefaultSettings(&settings);
    // The server, then the folder: an absolute one here.
    host_ = "127.0.0.1/" + dir_.Path();
    keyFile_ = server_.ClientKeyFile();
    pin_ = pin;
    settings.host = host_.c_str();
    settings.port = port ? port : server_.Port();
    settings.mount = "radio";
    settings.sampleRateIndex = RATE_44K1;
    settings.bitrate = 128000;
    settings.segmentDuration = 1.0;
    settings.listSize = kListSize;
    settings.sftpKeyFile = keyFile_.c_str();
    settings.sftpServerKey = pin_.c_str();
    EXPECT_TRUE(s->Apply(settings)) << s->Status();
    return s;
  }
  std::string ServerKey(ApiStream& s) { return s->GetServerKey(s.Handle()); }

  SshClientHome home_;
  SshServer server_;
  TempDir dir_;
  std::string host_, keyFile_, pin_;
};

void MakeFiles(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) std::ofstream(dir.File(name)) << "x";
}

TEST_F(HlsSftpStream, PublishesIntoTheServersFolderAndCleansUp) {
  MakeFiles(dir_, kLeftovers);
  MakeFiles(dir_, kOthers);
  const std::set<std::string> others(kOthers.begin(), kOthers.end());
  LogCapture log(2);
  auto s = Prepared(server_.HostKeyHash());
  ASSERT_TRUE(s->Connect()) << s->Status();
  EXPECT_EQ(s->State(), STATE_CONNECTED);
  EXPECT_EQ(ServerKey(*s), server_.HostKeyHash());
  // The connect removed this stream's leftovers and nothing else.
  const std::vector<std::string> othersSorted(kOthers.begin(), kOthers.end());
  EXPECT_EQ(FolderNames(dir_.Path()), othersSorted);

  static const std::regex segmentName("radio-[0-9]{8}-[0-9]{6}\\.ts");
  std::set<std::string> badNames, listedButMissing;
  std::set<size_t> listedCounts;
  const StereoTone tone(kRate, static_cast<size_t>(kRate * kAudioSeconds));
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < tone.left.size(); done += kBlock) {
    const size_t n = std::min<size_t>(kBlock, tone.left.size() - done);
    ASSERT_GE(s->Push(tone.left.data() + done, tone.right.data() + done, n, static_cast<int64_t>(done)), 0)
        << s->Status();
    const std::vector<std::string> names = FolderNames(dir_.Path());
    const std::set<std::string> present(names.begin(), names.end());
    for (const std::string& name : names)
      if (!others.count(name) && name != "radio.m3u8" && !std::regex_match(name, segmentName))
        badNames.insert(name);
    const Playlist p = ReadPlaylist(dir_.File("radio.m3u8"));
    if (p.present) {
      listedCounts.insert(p.segments.size());
      for (const std::string& seg : p.segments)
        if (!present.count(seg)) listedButMissing.insert(seg);
    }
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<int64_t>((done + n) * 1e6 * kPace / kRate)));
  }
  EXPECT_TRUE(badNames.empty()) << ::testing::PrintToString(badNames);
  EXPECT_EQ(listedCounts, std::set<size_t>{kListSize});
  EXPECT_TRUE(listedButMissing.empty()) << ::testing::PrintToString(listedButMissing);

  // A player's view of what the server holds.
  const std::string copy = EndedCopy(dir_.File("radio.m3u8"), "copy.m3u8");
  const ProcessResult decoded = DecodePlaylist(copy);
  EXPECT_TRUE(decoded.Ok()) << decoded.Describe();
  const ProbedAudio probed = ProbeAudioPath(copy);
  EXPECT_EQ(probed.codec, "mp3") << probed.process.Describe();
  EXPECT_EQ(probed.rate, kRate);
  std::filesystem::remove(copy);

  // The end removes the playlist and every segment, and nothing else.
  EXPECT_TRUE(s->Close()) << s->Status();
  EXPECT_EQ(FolderNames(dir_.Path()), othersSorted);
  for (const LogLineSeen& l : log.Lines()) ADD_FAILURE() << l.level << " " << l.text;
}

// The host's way with a new server: connect without a pin, read the key,
// pin it; a changed key is refused and shown.
TEST_F(HlsSftpStream, ServerKeyReadAndPinned) {
  const std::string hash = server_.HostKeyHash();
  struct Case {
    const char* what;
    std::string pin;
    bool connects;
  };
  const Case cases[] = {
      {"no pin", "", true},
      {"the server's key", hash, true},
      {"another key", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Prepared(c.pin);
    EXPECT_EQ(ServerKey(*s), "");
    EXPECT_EQ(s->Connect(), c.connects);
    EXPECT_EQ(s->State(), c.connects ? STATE_CONNECTED : STATE_FAILED);
    EXPECT_EQ(s->Status(), c.connects ? "" : "SFTP server public key has changed: " + hash + kChangedEnd);
    // The key to pin, also after a refusal.
    EXPECT_EQ(ServerKey(*s), hash);
    EXPECT_TRUE(s->Close());
    EXPECT_EQ(ServerKey(*s), "");
  }
}

TEST_F(HlsSftpStream, UnreachableServer) {
  uint16_t port;
  {
    SshServer gone;
    ASSERT_TRUE(gone.Ready());
    port = gone.Port();
  }
  auto s = Prepared("", port);
  EXPECT_FALSE(s->Connect());
  EXPECT_EQ(s->State(), STATE_FAILED);
  const std::string status = s->Status();
  EXPECT_EQ(status.rfind("SFTP connect failed: ", 0), 0u) << status;
  EXPECT_NE(status.find(std::strerror(ECONNREFUSED)), std::string::npos) << status;
  EXPECT_EQ(ServerKey(*s), "");
}

// A server that stops answering mid-stream. No push waits longer than the
// back-end's bound of 3 s for one request (or, when the host's callback says
// time is up, than the host allows); the stream fails at the latest when the
// next segment can not be opened, and the close does not wait again.
TEST_F(HlsSftpStream, StalledServerFailsTheStream) {
  constexpr double kSlack = 2.0;
  constexpr double kRequestBound = CStoreSftp::kTimeoutSeconds;
  // The stream fails within a segment's time, a request's bound and slack.
  const StallCase cases[] = {
      {"the back-end's own bound", 0, kRequestBound + kSlack, 1.0 + kRequestBound + kSlack,
       "no answer from the server within 3 s"},
      {"the host's callback", 0.5, 3.0, 1.0 + kRequestBound + kSlack, "ended by the host's time-out"},
  };
  const StereoTone tone(kRate, kRate * 12);
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Prepared("");
    ASSERT_TRUE(s->Connect()) << s->Status();
    ExpectFailedInTime(RunIntoAStall(*s, server_.Pid(), tone, kRate, kBlock, c.hostSeconds), c);
  }
}

}  // namespace
