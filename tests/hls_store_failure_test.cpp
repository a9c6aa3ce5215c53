// HLS when the storage fails and when segments come fast, through the
// operation table: a disk that fills under hls_file, hls_sftp (real sshd) and
// hls_ftp (real vsftpd), and every file operation of the muxer failing in
// turn, fail the stream with a text and publish no partial file; segments
// pushed faster than real time never share a name.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/Settings.h"
#include "hls/StreamerHls.h"
#include "storage/StoreFile.h"
#include "support/ApiStream.h"
#include "support/FtpServer.h"
#include "support/HlsFolder.h"
#include "support/Prerequisite.h"
#include "support/ProcessTree.h"
#include "support/SmallDisk.h"
#include "support/SshServer.h"
#include "support/TempDir.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = kRate / 50;
constexpr const char* kBase = "radio";

// A disk of eight pages takes the first one-second segment at 128 kbit/s (five
// pages) and fills in the middle of the second.
constexpr size_t kDiskBytes = 32 * 1024;

const std::regex kSegmentName("radio-[0-9]{8}-[0-9]{6}\\.ts");

StreamSettings HlsSettings(const char* host, double segmentSeconds, int listSize) {
  StreamSettings s;
  Api()->GetDefaultSettings(&s);
  s.host = host;
  s.mount = kBase;
  s.sampleRateIndex = RATE_44K1;
  s.bitrate = 128000;
  s.segmentDuration = segmentSeconds;
  s.listSize = listSize;
  return s;
}

// What a player could fetch from a folder: segments that are not whole
// transport streams, and a playlist that is empty or names missing files.
std::vector<std::string> BrokenPublication(const std::string& folder) {
  std::vector<std::string> broken;
  const std::vector<std::string> names = FolderNames(folder);
  const std::set<std::string> present(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!std::regex_match(name, kSegmentName)) continue;
    const auto size = std::filesystem::file_size(folder + "/" + name);
    if (size == 0 || size % 188 != 0) broken.push_back(name + " of " + std::to_string(size) + " bytes");
  }
  const Playlist p = ReadPlaylist(folder + "/" + kBase + ".m3u8");
  if (p.present && p.segments.empty()) broken.push_back("playlist without segments");
  for (const std::string& s : p.segments)
    if (!present.count(s)) broken.push_back("listed but missing: " + s);
  return broken;
}

struct FullDiskCase {
  const char* what;
  int kind;
  std::string host;  // settings host; the publication lands on the small disk
  uint16_t port;
  const char* user;
  const char* password;
  const char* keyFile;
};

// Pushes up to ten seconds of audio at once; the disk fills on the way.
void RunIntoFullDisk(const FullDiskCase& c, const SmallDisk& disk) {
  SCOPED_TRACE(c.what);
  ApiStream s(c.kind, kBase);
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  StreamSettings settings = HlsSettings(c.host.c_str(), 1.0, 3);
  settings.port = c.port;
  if (c.user) settings.user = c.user;
  if (c.password) settings.password = c.password;
  if (c.keyFile) settings.sftpKeyFile = c.keyFile;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();

  const StereoTone tone(kRate, kRate * 10);
  int failedAt = -1;
  for (size_t done = 0; done < tone.left.size(); done += kBlock) {
    if (s.Push(tone.left.data() + done, tone.right.data() + done, kBlock, static_cast<int64_t>(done)) < 0) {
      failedAt = static_cast<int>(done / kRate);
      break;
    }
  }
  EXPECT_GE(failedAt, 0) << "every push answered success on a full disk";
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_NE(s.Status().find(" failed: "), std::string::npos) << s.Status();
  EXPECT_EQ(BrokenPublication(disk.Path()), std::vector<std::string>{});
  // The end writes what it can and publishes nothing broken either.
  s.Close();
  EXPECT_EQ(BrokenPublication(disk.Path()), std::vector<std::string>{});
}

TEST(HlsStoreFailure, FullDiskFailsTheStream) {
  SmallDisk disk(kDiskBytes);
  if (!disk.Mounted()) PREREQUISITE_MISSING() << "no small disk: " << disk.Why();
  RunIntoFullDisk({"hls_file", PROTOCOL_HLS_FILE, disk.Path(), 0, nullptr, nullptr, nullptr}, disk);
}

TEST(HlsStoreFailure, FullDiskOfAnSftpServerFailsTheStream) {
  SmallDisk disk(kDiskBytes);
  if (!disk.Mounted()) PREREQUISITE_MISSING() << "no small disk: " << disk.Why();
  SshClientHome home;
  SshServer server;
  ASSERT_TRUE(server.Ready()) << server.Log();
  const std::string keyFile = server.ClientKeyFile();
  RunIntoFullDisk({"hls_sftp", PROTOCOL_HLS_SFTP, "127.0.0.1/" + disk.Path(), server.Port(), nullptr, nullptr,
                   keyFile.c_str()},
                  disk);
  EXPECT_EQ(StopAndListLeft(server), std::vector<std::string>{});
}

TEST(HlsStoreFailure, FullDiskOfAnFtpServerFailsTheStream) {
  // Mounted first: the server's mount namespace copies the mounts at its start.
  SmallDisk disk(kDiskBytes);
  if (!disk.Mounted()) PREREQUISITE_MISSING() << "no small disk: " << disk.Why();
  FtpServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  RunIntoFullDisk({"hls_ftp", PROTOCOL_HLS_FTP, "127.0.0.1/" + disk.Path(), server.Port(), FtpServer::kUser,
                   FtpServer::kPassword, nullptr},
                  disk);
  EXPECT_EQ(StopAndListLeft(server), std::vector<std::string>{});
}

// A local folder where one chosen operation fails: its `nth` call on a name
// with the given ending answers `error`, with a text of its own when `text`
// is set. A failing write writes half its bytes first, as a disk that fills;
// a failing close closes the file whole.
struct FailCase {
  const char* what;
  const char* operation;
  const char* ending;
  int nth;
  int error;
  const char* text;
  const char* status;  // pattern of the status text
};

class FailingStore : public CStoreFile {
 public:
  FailingStore(const std::string& logName, const FailCase& c) : CStoreFile(logName, "", ""), case_(c) {}

  int Open(const std::string& name) override {
    if (Hit("Open", name)) return Failure(name);
    const int r = CStoreFile::Open(name);
    if (r == 0 && name == failedName) rewritten = true;
    return r;
  }
  int Write(const std::string& name, const uint8_t* bytes, int length) override {
    if (!Hit("Write", name)) return CStoreFile::Write(name, bytes, length);
    CStoreFile::Write(name, bytes, length / 2);
    return Failure(name);
  }
  int Close(const std::string& name) override {
    const int r = CStoreFile::Close(name);
    return Hit("Close", name) ? Failure(name) : r;
  }
  int Delete(const std::string& name) override {
    return Hit("Delete", name) ? Failure(name) : CStoreFile::Delete(name);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (Hit("Rename", from)) return Failure(from);
    if (from == failedName && !rewritten) renamedUnwritten = true;
    return CStoreFile::Rename(from, to);
  }

  std::string failedName;  // the file of the failed operation
  bool rewritten = false;  // opened and written anew since
  bool renamedUnwritten = false;
  int callsAfterFailure = 0;

 private:
  bool Hit(const char* operation, const std::string& name) {
    if (!failedName.empty()) ++callsAfterFailure;
    const std::string ending = case_.ending;
    const bool matches = operation == std::string(case_.operation) && name.size() >= ending.size() &&
                         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    return matches && ++seen_ == case_.nth;
  }
  int Failure(const std::string& name) {
    failedName = name;
    if (case_.text) failureText = case_.text;
    return case_.error;
  }

  FailCase case_;
  int seen_ = 0;
};

// The HLS streamer of a local folder, with its back-end replaced by the failing one.
class HlsIntoFailingStore : public CStreamer_hls {
 public:
  explicit HlsIntoFailingStore(const FailCase& c) : CStreamer_hls(PROTOCOL_HLS_FILE, kBase), case_(c) {}

  bool SetupOutput() override {
    if (!CStreamer_hls::SetupOutput()) return false;
    auto store = std::make_shared<FailingStore>(logPrefix, case_);
    failing = store.get();
    outputUrl = "txqueue://" + std::to_string(store->Id()) + "/" + directory + mount + ".m3u8";
    backend = std::move(store);
    return true;
  }

  FailingStore* failing = nullptr;

 private:
  FailCase case_;
};

// Every file operation that the muxer makes can fail. The failure fails the
// packet write that caused it: the stream is FAILED with the back-end's text
// (or the operation's, name and errno text when the back-end gave none), the
// file whose operation failed is never published, and nothing more is written.
TEST(HlsStoreFailure, EveryFailedFileOperationFailsTheStream) {
  const char* const segmentWrite =
      "^Failed to send data: Write .*/radio-[0-9]{8}-[0-9]{6}\\.ts\\.tmp failed: No space left on device$";
  const FailCase cases[] = {
      {"second segment's write", "Write", ".ts.tmp", 2, -ENOSPC, nullptr, segmentWrite},
      {"first segment's write", "Write", ".ts.tmp", 1, -ENOSPC, nullptr, segmentWrite},
      {"segment's close, with the back-end's text", "Close", ".ts.tmp", 2, -EIO, "NFS lost the last write",
       "^Failed to send data: NFS lost the last write$"},
      {"segment's rename", "Rename", ".ts.tmp", 3, -EACCES, nullptr,
       "^Failed to send data: Rename .*\\.ts\\.tmp -> .*\\.ts failed: Permission denied$"},
      {"segment's open", "Open", ".ts.tmp", 2, -EACCES, nullptr,
       "^Failed to send data: Open .*\\.ts\\.tmp failed: Permission denied$"},
      {"playlist's write", "Write", ".m3u8.tmp", 1, -ENOSPC, nullptr,
       "^Failed to send data: Write .*/radio\\.m3u8\\.tmp failed: No space left on device$"},
      {"second playlist's close", "Close", ".m3u8.tmp", 2, -EIO, nullptr,
       "^Failed to send data: Close .*/radio\\.m3u8\\.tmp failed: Input/output error$"},
      {"playlist's rename", "Rename", ".m3u8.tmp", 1, -EXDEV, nullptr,
       "^Failed to send data: Rename .*/radio\\.m3u8\\.tmp -> .*/radio\\.m3u8 failed: Invalid cross-device "
       "link$"},
      {"old segment's deletion", "Delete", ".ts", 1, -EACCES, nullptr,
       "^Failed to send data: Delete .*\\.ts failed: Permission denied$"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.Path();
    auto s = std::make_unique<HlsIntoFailingStore>(c);
    ASSERT_TRUE(s->SelectEncoder(ENCODER_MP3));
    StreamSettings settings = HlsSettings(folder.c_str(), 1.0, 2);
    ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
    ASSERT_TRUE(s->Connect(WrappedTimeout())) << s->lastError;

    const StereoTone tone(kRate, kRate * 8);
    auto push = [&](size_t at) {
      return s->EncodeAndSend(nullptr, tone.left.data() + at, tone.right.data() + at, kBlock,
                              static_cast<int64_t>(at), WrappedTimeout());
    };
    size_t done = 0;
    while (done + kBlock <= tone.left.size() && push(done) >= 0) done += kBlock;
    ASSERT_LT(done + kBlock, tone.left.size()) << "no push failed";
    EXPECT_EQ(s->State(), STATE_FAILED);
    EXPECT_TRUE(std::regex_match(s->lastError, std::regex(c.status))) << s->lastError;
    const std::string failed = s->failing->failedName;
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(BrokenPublication(folder), std::vector<std::string>{});
    EXPECT_FALSE(s->failing->renamedUnwritten);

    // Nothing more goes to the files, and the text stays.
    const std::vector<std::string> files = FolderNames(folder);
    s->failing->callsAfterFailure = 0;
    for (int more = 0; more < 60; ++more) EXPECT_LT(push(done += kBlock), 0);
    EXPECT_EQ(s->failing->callsAfterFailure, 0);
    EXPECT_EQ(FolderNames(folder), files);
    EXPECT_TRUE(std::regex_match(s->lastError, std::regex(c.status))) << s->lastError;

    // The end publishes nothing broken either.
    s->Close();
    EXPECT_EQ(BrokenPublication(folder), std::vector<std::string>{});
    EXPECT_FALSE(s->failing->renamedUnwritten);
  }
}

// The local time that a segment name carries.
time_t NameTime(const std::string& name) {
  std::tm tm{};
  const std::string digits = name.substr(std::string(kBase).size() + 1, 15);  // YYYYmmdd-HHMMSS
  strptime(digits.c_str(), "%Y%m%d-%H%M%S", &tm);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Twenty seconds of audio pushed as fast as the encoder goes: every segment
// gets a name of its own, the names follow the stream's clock from the
// connect on, and no playlist lists a name twice or gives a listed name to
// another segment later.
TEST(HlsStreamNames, NoTwoSegmentsShareAName) {
  TempDir dir;
  ApiStream s(PROTOCOL_HLS_FILE, kBase);
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  const std::string folder = dir.Path();
  StreamSettings settings = HlsSettings(folder.c_str(), 1.0, 5);
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  const time_t started = time(nullptr);
  ASSERT_TRUE(s.Connect()) << s.Status();

  const StereoTone tone(kRate, kRate * 20);
  std::map<long, std::string> bySequence;
  std::set<std::string> reused;
  int snapshots = 0, snapshotsWithTwice = 0;
  for (size_t done = 0; done < tone.left.size(); done += kBlock) {
    ASSERT_GE(s.Push(tone.left.data() + done, tone.right.data() + done, kBlock, static_cast<int64_t>(done)),
              0)
        << s.Status();
    const Playlist p = ReadPlaylist(folder + "/radio.m3u8");
    if (!p.present) continue;
    ++snapshots;
    if (std::set<std::string>(p.segments.begin(), p.segments.end()).size() != p.segments.size())
      ++snapshotsWithTwice;
    for (size_t i = 0; i < p.segments.size(); ++i) {
      EXPECT_TRUE(std::regex_match(p.segments[i], kSegmentName)) << p.segments[i];
      auto [at, added] = bySequence.emplace(p.mediaSequence + static_cast<long>(i), p.segments[i]);
      if (!added && at->second != p.segments[i]) reused.insert(at->second);
    }
  }
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(snapshotsWithTwice, 0) << "of " << snapshots << " playlist snapshots";
  EXPECT_TRUE(reused.empty()) << ::testing::PrintToString(reused);
  std::set<std::string> names;
  for (const auto& [sequence, name] : bySequence) names.insert(name);
  EXPECT_EQ(names.size(), bySequence.size()) << "distinct names of " << bySequence.size() << " segments";
  // Names rise with the sequence, and the first is the time of the connect.
  std::vector<std::string> ordered;
  for (const auto& [sequence, name] : bySequence) ordered.push_back(name);
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end())) << ::testing::PrintToString(ordered);
  ASSERT_FALSE(ordered.empty());
  const time_t first = NameTime(ordered.front()) - static_cast<time_t>(bySequence.begin()->first);
  EXPECT_LE(std::abs(first - started), 2) << ordered.front();
  s.Close();
}

}  // namespace
