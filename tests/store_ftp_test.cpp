// The FTP back-end against a real vsftpd: uploads fed write by write, the
// commands of deleting, renaming and cleaning up as the server receives them,
// and the answers when the server is unreachable or refuses the login.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storage/StoreFtp.h"
#include "support/FtpServer.h"
#include "support/HlsFolder.h"
#include "support/LogCapture.h"
#include "support/PeerStall.h"
#include "support/ProcessTree.h"

namespace {

using Strings = std::vector<std::string>;

class StoreFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CStoreprotocol::StaticInit());
    ASSERT_TRUE(server.Ready()) << server.Logs();
    folder = server.MakeFolder("hls");
    ASSERT_FALSE(folder.empty());
  }

  std::unique_ptr<CStoreFtp> Backend(const char* password = FtpServer::kPassword, int port = -1) {
    return std::make_unique<CStoreFtp>("radio [hls_ftp]", "127.0.0.1", FtpServer::kUser, password, "",
                                       port < 0 ? server.Port() : port);
  }

  std::unique_ptr<CStoreFtp> Connected() {
    auto store = Backend();
    std::string error;
    EXPECT_TRUE(store->Connect("hls/", error)) << error << server.Logs();
    return store;
  }

  void MakeFiles(const Strings& names) {
    for (const std::string& name : names) std::ofstream(folder + "/" + name) << "old";
  }

  FtpServer server;
  std::string folder;
};

TEST_F(StoreFtpTest, ConnectLearnsTheLoginDirectory) {
  auto store = Connected();
  EXPECT_EQ(store->entryPath, server.Home());
  EXPECT_TRUE(store->Disconnect());
  EXPECT_EQ(store->entryPath, server.Home());
}

// Writes of every size reach the file in order, through one upload each.
TEST_F(StoreFtpTest, UploadsWhatIsWritten) {
  auto store = Connected();
  std::string expected;
  ASSERT_EQ(store->Open("hls/a.ts"), 0);
  // The upload exists on the server once the open answers.
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.ts"));
  for (size_t size : {0u, 188u, 1u, 0u, 65536u, 1000000u, 7u}) {
    std::string block(size, '\0');
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>('a' + (expected.size() + i) % 23);
    EXPECT_EQ(
        store->Write("hls/a.ts", reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(size)),
        static_cast<int>(size));
    expected += block;
  }
  EXPECT_EQ(store->Close("hls/a.ts"), 0);
  EXPECT_EQ(ReadFile(folder + "/a.ts"), expected);

  // The next file replaces an old one of the same name.
  ASSERT_EQ(store->Open("hls/a.ts"), 0);
  EXPECT_EQ(store->Write("hls/a.ts", reinterpret_cast<const uint8_t*>("new"), 3), 3);
  EXPECT_EQ(store->Close("hls/a.ts"), 0);
  EXPECT_EQ(ReadFile(folder + "/a.ts"), "new");
  // An absolute name.
  ASSERT_EQ(store->Open(folder + "/b.ts"), 0);
  EXPECT_EQ(store->Close(folder + "/b.ts"), 0);
  EXPECT_TRUE(std::filesystem::exists(folder + "/b.ts"));
  // Characters that a URL would take for its own.
  for (const std::string name : {"c#1.ts", "c?1.ts", "c%41.ts", "c 1.ts"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(store->Open("hls/" + name), 0);
    EXPECT_EQ(store->Close("hls/" + name), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + name));
    EXPECT_EQ(store->Rename("hls/" + name, "hls/d" + name), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/d" + name));
    EXPECT_EQ(store->Delete("hls/d" + name), 0);
  }
  EXPECT_EQ(FolderNames(folder), (Strings{"a.ts", "b.ts"}));
}

// The commands reach the server with names made absolute from the login directory.
TEST_F(StoreFtpTest, DeleteAndRenameCommands) {
  auto store = Connected();
  const std::string home = server.Home();
  MakeFiles({"seg-1.ts", "a.m3u8.tmp", "a.m3u8", "b.m3u8.tmp"});
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    Strings commands;
  };
  const Case cases[] = {
      {"delete relative",
       [&] { return store->Delete("hls/seg-1.ts"); },
       0,
       {"DELE " + home + "/hls/seg-1.ts"}},
      {"delete missing: no command", [&] { return store->Delete("hls/seg-1.ts"); }, -ENOENT, {}},
      {"delete absolute", [&] { return store->Delete(folder + "/nothing.ts"); }, -ENOENT, {}},
      {"rename over an existing target",
       [&] { return store->Rename("hls/a.m3u8.tmp", "hls/a.m3u8"); },
       0,
       {"DELE " + home + "/hls/a.m3u8", "RNFR " + home + "/hls/a.m3u8.tmp", "RNTO " + home + "/hls/a.m3u8"}},
      {"rename without a target",
       [&] { return store->Rename("hls/b.m3u8.tmp", "hls/b.m3u8"); },
       0,
       {"DELE " + home + "/hls/b.m3u8", "RNFR " + home + "/hls/b.m3u8.tmp", "RNTO " + home + "/hls/b.m3u8"}},
      {"rename of a missing file", [&] { return store->Rename("hls/c.tmp", "hls/c"); }, -ENOENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.ClearLog();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(server.Commands({"DELE", "RNFR", "RNTO"}), c.commands);
  }
  EXPECT_EQ(FolderNames(folder), (Strings{"a.m3u8", "b.m3u8"}));
  EXPECT_EQ(ReadFile(folder + "/a.m3u8"), "old");
}

TEST_F(StoreFtpTest, CleanUpByWildcardListing) {
  auto store = Connected();
  const std::string home = server.Home();
  MakeFiles({"a-1.ts", "a-20240101.ts", "a-1.ts.tmp", "a.m3u8", "ab-1.ts", "b-1.ts"});
  server.ClearLog();
  EXPECT_TRUE(store->TryClean("hls/a-*.ts"));
  Strings deleted = server.Commands({"DELE"});
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (Strings{"DELE " + home + "/hls/a-1.ts", "DELE " + home + "/hls/a-20240101.ts"}));
  EXPECT_EQ(FolderNames(folder), (Strings{"a-1.ts.tmp", "a.m3u8", "ab-1.ts", "b-1.ts"}));

  // '?' stands for one character (a URL would take it for its query).
  MakeFiles({"a-20240102.ts", "a-2024010.ts"});
  EXPECT_TRUE(store->TryClean("hls/a-????????.ts"));
  EXPECT_EQ(FolderNames(folder), (Strings{"a-1.ts.tmp", "a-2024010.ts", "a.m3u8", "ab-1.ts", "b-1.ts"}));
  std::filesystem::remove(folder + "/a-2024010.ts");
  // Nothing matches: nothing to do.
  EXPECT_TRUE(store->TryClean("hls/a-*.ts"));
  // An absolute pattern.
  EXPECT_TRUE(store->TryClean(folder + "/a-*.ts.tmp"));
  EXPECT_EQ(FolderNames(folder), (Strings{"a.m3u8", "ab-1.ts", "b-1.ts"}));
  // A matching folder can not be deleted as a file.
  server.MakeFolder("hls/b-dir.ts");
  EXPECT_FALSE(store->TryClean("hls/b-*.ts"));
  EXPECT_EQ(FolderNames(folder), (Strings{"a.m3u8", "ab-1.ts", "b-dir.ts"}));
  // A listing of a folder that does not exist.
  EXPECT_FALSE(store->TryClean("nothing/a-*.ts"));
}

TEST_F(StoreFtpTest, UnreachableAndRefused) {
  struct Case {
    const char* what;
    bool closedPort;
    const char* password;
    const char* directory;
    const char* status;
    int openResult;
  };
  const Case cases[] = {
      {"nobody listens", true, FtpServer::kPassword, "hls/", "Couldn't connect to server", -EHOSTUNREACH},
      {"wrong password", false, "wrong", "hls/", "Login denied", -EACCES},
      {"missing folder", false, FtpServer::kPassword, "nothing/", "Access denied to remote resource", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(3);
    {
      auto store = Backend(c.password, c.closedPort ? FreeTcpPort() : -1);
      std::string status = "before";
      EXPECT_FALSE(store->Connect(c.directory, status));
      EXPECT_EQ(status, c.status);
      // The failed connect keeps its multi handle, so uploads still run and fail on their own.
      const int opened = store->Open("hls/a.ts");
      EXPECT_EQ(opened, c.openResult);
      if (opened == 0) {
        EXPECT_EQ(store->Close("hls/a.ts"), 0);
      }
    }
    // A failed open is logged, and leaves no file behind to report.
    const std::vector<LogLineSeen> lines = log.Lines();
    ASSERT_EQ(lines.size(), c.openResult != 0 ? 1u : 0u);
    if (c.openResult != 0) {
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].text.rfind("radio [hls_ftp]: FTP Open hls/a.ts failed: ", 0), 0u) << lines[0].text;
    }
  }
}

TEST_F(StoreFtpTest, DestroyedWithAnOpenFile) {
  LogCapture log(3);
  {
    auto store = Connected();
    ASSERT_EQ(store->Open("hls/open.ts"), 0);
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 3);
  EXPECT_EQ(log.Lines()[0].text, "radio [hls_ftp]: File hls/open.ts has not been closed");
}

// The back-end's limit on each wait of a transfer for the server, libcurl's
// one-second steps in its own waits for a reply, and slack for a loaded machine.
constexpr double kWaitBound = std::max(CStoreCurl::kReplyLimitS, CStoreCurl::kStallLimitS) + 1.0 + 2.0;
// What "at once" allows: no wait for the server.
constexpr double kAtOnce = 1.0;

// A server that stops answering mid-stream, met first by each kind of wait:
// the operation that meets the stall ends within the bound with a log line,
// and every later one fails at once, the disconnect included.
TEST_F(StoreFtpTest, StalledServer) {
  const std::string big(32 << 20, 'x');  // more than the loopback's buffers hold
  const auto* bytes = reinterpret_cast<const uint8_t*>(big.data());
  // Each case has names of its own: the server locks a file while an upload of it stands.
  struct Case {
    const char* what;
    std::function<int(CStoreFtp&, const std::string& open, const std::string& other)> call;
  };
  const Case cases[] = {
      {"Write", [&](CStoreFtp& s, const std::string& open,
                    const std::string&) { return s.Write(open, bytes, static_cast<int>(big.size())); }},
      {"Close", [&](CStoreFtp& s, const std::string& open, const std::string&) { return s.Close(open); }},
      {"Open", [&](CStoreFtp& s, const std::string&, const std::string& other) { return s.Open(other); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string open = std::string("hls/") + c.what + ".ts",
                      other = std::string("hls/") + c.what + "-2.ts";
    auto store = Connected();
    ASSERT_EQ(store->Open(open), 0);
    ASSERT_EQ(store->Write(open, bytes, 188), 188);
    LogCapture log(2);
    PeerStall stall(server.Pid());
    ASSERT_GE(stall.Count(), 2u) << "the daemon and its sessions";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(*store, open, other), -ETIMEDOUT);
    EXPECT_LT(SecondsSince(start), kWaitBound);
    const std::vector<LogLineSeen> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string failed = std::string(c.what) == "Open" ? other : open;
    EXPECT_EQ(
        lines[0].text.rfind(std::string("radio [hls_ftp]: FTP ") + c.what + " " + failed + " failed: ", 0),
        0u)
        << lines[0].text;
    EXPECT_EQ(lines[0].level, 2);

    const std::vector<std::pair<const char*, std::function<int()>>> later = {
        {"write", [&] { return store->Write(open, bytes, 188); }},
        {"close", [&] { return store->Close(open); }},
        {"open", [&] { return store->Open(other); }},
        {"delete", [&] { return store->Delete(open); }},
        {"rename", [&] { return store->Rename(open, other); }},
        {"clean-up", [&] { return store->TryClean("hls/a-*.ts") ? 0 : -ETIMEDOUT; }},
    };
    for (const auto& [what, call] : later) {
      SCOPED_TRACE(what);
      start = std::chrono::steady_clock::now();
      const int r = call();
      // A name that the failed operation has released is not open any more.
      if (r != -EBADF) {
        EXPECT_EQ(r, -ETIMEDOUT);
      }
      EXPECT_LT(SecondsSince(start), kAtOnce);
    }
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(store->Disconnect());
    store.reset();
    EXPECT_LT(SecondsSince(start), kAtOnce);
  }
  // The stalled sessions end with the server.
  EXPECT_EQ(StopAndListLeft(server), std::vector<std::string>{});
}

// The host's time-out check ends the waits: a connect to a server that
// accepts but never greets (without it the connect would wait for the
// back-end's own limit), and an upload's wait.
TEST_F(StoreFtpTest, HostEndsAWait) {
  int calls = 0;
  auto asked = std::chrono::steady_clock::now();
  const auto upHalfASecondOn = [&] {
    ++calls;
    return SecondsSince(asked) > 0.5;
  };
  auto store = Connected();
  ASSERT_EQ(store->Open("hls/a.ts"), 0);
  store->interruptCheck = upHalfASecondOn;
  PeerStall stall(server.Pid());
  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Close("hls/a.ts"), -ETIMEDOUT);
  EXPECT_LT(SecondsSince(asked), 5.0);
  EXPECT_GT(calls, 0);

  auto fresh = Backend();
  fresh->interruptCheck = upHalfASecondOn;
  calls = 0;
  std::string status;
  asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(fresh->Connect("hls/", status));
  EXPECT_LT(SecondsSince(asked), 5.0);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(status, "ended by the host's time-out");
  stall.Resume();
  EXPECT_EQ(StopAndListLeft(server), std::vector<std::string>{});
}

}  // namespace
