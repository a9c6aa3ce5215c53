// The SFTP back-end against a real OpenSSH sshd on loopback: the server key
// pin, the ways of logging on, and the file operations with their results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "storage/StoreSftp.h"
#include "support/HlsFolder.h"
#include "support/LogCapture.h"
#include "support/PeerStall.h"
#include "support/SshServer.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kLogName = "Feed [hls_sftp]";

class StoreSftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(CStoreSftp::StaticInit());
    server_ = new SshServer;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->Ready()) << server_->Log(); }

  static std::unique_ptr<CStoreSftp> Make(const std::string& password, const std::string& keyText,
                                          const std::string& keyFile, const std::string& pin,
                                          uint16_t port = 0) {
    return std::make_unique<CStoreSftp>(kLogName, "127.0.0.1", "", password, "",
                                        port ? port : server_->Port(), keyText, keyFile, pin);
  }
  // A back-end logged on with the authorized key file.
  static std::unique_ptr<CStoreSftp> Connected() {
    auto store = Make("", "", server_->ClientKeyFile(), "");
    std::string error;
    EXPECT_TRUE(store->Connect("/", error)) << error;
    return store;
  }

  static SshServer* server_;
  SshClientHome home_;
};

SshServer* StoreSftpTest::server_ = nullptr;

const std::string kChangedEnd = ", connection refused unless you erase the current public key";
const std::string kDenied = "SFTP The server doesn't accept that public key as an authentication token: ";

TEST_F(StoreSftpTest, ServerKeyPin) {
  const std::string hash = server_->HostKeyHash();
  ASSERT_EQ(hash.size(), 59u);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  std::string dashed = hash;
  for (char& c : dashed)
    if (c == ':') c = '-';
  struct Case {
    const char* what;
    std::string pin;
    bool accepted;
  };
  const Case cases[] = {
      {"no pin accepts any key", "", true},
      {"the server's own hash", hash, true},
      {"upper case never matches", upper, false},
      {"other separators never match", dashed, false},
      {"another key", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = Make("", "", server_->ClientKeyFile(), c.pin);
    std::string status = "before";
    EXPECT_EQ(store->Connect("/", status), c.accepted);
    EXPECT_EQ(status, c.accepted ? "before" : "SFTP server public key has changed: " + hash + kChangedEnd);
    // Kept after a refusal, so that the host can show or store the new key.
    EXPECT_EQ(store->serverKeyText, hash);
    EXPECT_EQ(store->sftp != nullptr, c.accepted);
    EXPECT_TRUE(store->Disconnect());
    EXPECT_EQ(store->serverKeyText, "");
    EXPECT_FALSE(store->ssh);
  }
}

TEST_F(StoreSftpTest, LogOn) {
  const std::string missing = server_->Path("no-such-key");
  std::string garbled = server_->ClientKeyText();
  garbled.replace(garbled.size() / 2, 8, "########");
  struct Case {
    const char* what;
    std::string password, keyText, keyFile;
    std::string status;        // exact, or empty on success
    std::string statusPrefix;  // when the rest is libssh's own text
    bool passwordTried;
  };
  const Case cases[] = {
      {"the key file", "", "", server_->ClientKeyFile(), "", "", false},
      {"the key text", "", server_->ClientKeyText(), "", "", "", false},
      {"the key text wins over the key file", "", server_->ClientKeyText(), server_->StrangerKeyFile(), "",
       "", false},
      {"a key the server does not know, and no password", "", "", server_->StrangerKeyFile(), "", kDenied,
       false},
      {"the password is the pass phrase", SshServer::kPassPhrase, "", server_->EncryptedKeyFile(), "", "",
       false},
      {"a wrong pass phrase tries no password", "wrong", "", server_->EncryptedKeyFile(),
       "SFTP private key error: the key or its pass phrase was refused", "", false},
      {"a key text that does not parse", "", garbled, "",
       "SFTP private key error: the key or its pass phrase was refused", "", false},
      {"a key file that does not exist", "secret", "", missing,
       "SFTP private key file can not be read: " + missing, "", false},
      {"libssh finds no key, the password is wrong", "wrong", "", "", "", kDenied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = Make(c.password, c.keyText, c.keyFile, "");
    const size_t logBefore = server_->Log().size();
    std::string status;
    const bool ok = store->Connect("/", status);
    EXPECT_EQ(ok, c.status.empty() && c.statusPrefix.empty()) << status;
    if (!c.status.empty()) {
      EXPECT_EQ(status, c.status);
    }
    if (!c.statusPrefix.empty()) {
      EXPECT_EQ(status.rfind(c.statusPrefix, 0), 0u) << status;
      EXPECT_NE(status.find("; SFTP auth failed: "), std::string::npos) << status;
    }
    // sshd logs what it was asked, once the session has ended.
    store.reset();
    const std::string log = server_->LogOfEndedSessions(logBefore);
    EXPECT_EQ(log.find("Failed password") != std::string::npos, c.passwordTried) << log;
  }
}

TEST_F(StoreSftpTest, UnreachableServer) {
  LogCapture log(9);
  // The port of a server that has gone.
  uint16_t port;
  {
    SshServer gone;
    ASSERT_TRUE(gone.Ready());
    port = gone.Port();
  }
  auto store = Make("", "", server_->ClientKeyFile(), "", port);
  std::string status;
  EXPECT_FALSE(store->Connect("/", status));
  EXPECT_EQ(status.rfind("SFTP connect failed: ", 0), 0u) << status;
  EXPECT_NE(status.find(std::strerror(ECONNREFUSED)), std::string::npos) << status;
  EXPECT_EQ(store->serverKeyText, "");
  EXPECT_FALSE(store->sftp);
  // libssh's own lines come through the bridge under the back-end's name.
  bool bridged = false;
  for (const LogLineSeen& l : log.Lines())
    bridged = bridged || (l.level == 8 && l.text.rfind(std::string(kLogName) + ": ", 0) == 0);
  EXPECT_TRUE(bridged);
}

// libssh's lines name the back-end whose call made them, also once the
// back-end that connected first is gone.
TEST_F(StoreSftpTest, LibsshLinesCarryTheirBackEndsName) {
  uint16_t port;
  {
    SshServer gone;
    ASSERT_TRUE(gone.Ready());
    port = gone.Port();
  }
  const std::string other = "Other [hls_sftp]";
  auto first = Connected();
  auto second = std::make_unique<CStoreSftp>(other, "127.0.0.1", "", "", "", port, "", "", "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LogCapture log(9);
    std::string status;
    EXPECT_FALSE(second->Connect("/", status));
    const std::vector<LogLineSeen> lines = log.Lines();
    EXPECT_FALSE(lines.empty());
    for (const LogLineSeen& l : lines) EXPECT_EQ(l.text.rfind(other + ": ", 0), 0u) << l.text;
    first.reset();
  }
}

// OpenSSH speaks SFTP 3 and offers the POSIX-rename extension, which libssh's
// rename does not send: a rename onto an existing file deletes it first.
TEST_F(StoreSftpTest, RenameModeOfOpenSsh) {
  LogCapture log(9);
  auto store = Connected();
  EXPECT_FALSE(store->atomicRename);
  EXPECT_TRUE(log.Contains(std::string(kLogName) +
                           ": SFTP server version is 3: rename with atomic overwrite is not available"));
}

// What every back-end does with its files is the contract's; a length below
// zero is answered unchanged, with no request.
TEST_F(StoreSftpTest, NegativeWriteLength) {
  TempDir dir;
  auto store = Connected();
  const std::string a = dir.File("a.ts");
  ASSERT_EQ(store->Open(a), 0);
  EXPECT_EQ(store->Write(a, reinterpret_cast<const uint8_t*>("abc"), -3), -3);
  EXPECT_EQ(store->Close(a), 1);
  EXPECT_EQ(ReadFile(a), "");
}

TEST_F(StoreSftpTest, FailureResults) {
  TempDir dir;
  auto store = Connected();
  LogCapture log(2);
  const std::string nowhere = dir.File("no-such-dir/x.ts");
  EXPECT_EQ(store->Open(nowhere), -ENOENT);
  EXPECT_EQ(store->Delete(dir.File("gone.ts")), -ENOENT);
  EXPECT_EQ(store->Rename(dir.File("gone.ts"), dir.File("x.ts")), -ENOENT);
  const std::vector<LogLineSeen> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string p = std::string(kLogName) + ": SFTP ";
  EXPECT_EQ(lines[0].text.rfind(p + "Open " + nowhere + " failed: ", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[1].text.rfind(p + "Delete " + dir.File("gone.ts") + " failed: ", 0), 0u) << lines[1].text;
  EXPECT_EQ(
      lines[2].text.rfind(p + "Rename " + dir.File("gone.ts") + " -> " + dir.File("x.ts") + " failed: ", 0),
      0u)
      << lines[2].text;
  for (const LogLineSeen& l : lines) EXPECT_EQ(l.level, 2);

  // Without a session nothing is asked.
  store->Disconnect();
  EXPECT_EQ(store->Open(dir.File("x.ts")), -EIO);
}

// Where the server can not replace a target, the rename deletes it first; a
// target that can not be deleted is reported and the rename still tried.
TEST_F(StoreSftpTest, RenameWithoutAtomicOverwrite) {
  TempDir dir;
  auto store = Connected();
  store->atomicRename = false;
  const std::string a = dir.File("a.ts"), b = dir.File("b.ts"), sub = dir.File("sub");
  std::ofstream(a) << "new";
  std::ofstream(b) << "old";
  EXPECT_EQ(store->Rename(a, b), 0);
  EXPECT_EQ(ReadFile(b), "new");

  std::filesystem::create_directories(sub + "/inside");
  LogCapture log(2);
  EXPECT_LT(store->Rename(b, sub), 0);
  const std::vector<LogLineSeen> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind(std::string(kLogName) + ": SFTP rename: sftp_unlink " + sub + " failed: ", 0),
            0u)
      << lines[0].text;
  EXPECT_EQ(lines[1].text.rfind(std::string(kLogName) + ": SFTP Rename " + b + " -> " + sub + " failed: ", 0),
            0u)
      << lines[1].text;
}

TEST_F(StoreSftpTest, TryClean) {
  TempDir dir;
  for (const char* name : {"radio-1.ts", "radio-2.ts", "radio-1.ts.tmp", "radio.m3u8", "other-1.ts"})
    std::ofstream(dir.File(name)) << "x";
  std::filesystem::create_directory(dir.File("radio-dir.ts"));
  std::filesystem::create_symlink(dir.File("other-1.ts"), dir.File("radio-link.ts"));
  auto store = Connected();
  EXPECT_TRUE(store->TryClean(dir.Path() + "/radio-*.ts"));
  const std::vector<std::string> left = {"other-1.ts", "radio-1.ts.tmp", "radio-dir.ts", "radio-link.ts",
                                         "radio.m3u8"};
  EXPECT_EQ(FolderNames(dir.Path()), left);
  EXPECT_TRUE(store->TryClean(dir.Path() + "/radio-*.ts.tmp"));
  EXPECT_EQ(FolderNames(dir.Path()).size(), left.size() - 1);

  // A folder that can not be listed has nothing to clean.
  EXPECT_TRUE(store->TryClean(dir.File("no-such-dir") + "/radio-*.ts"));

  LogCapture log(3);
  store->Disconnect();
  EXPECT_FALSE(store->TryClean(dir.Path() + "/radio-*.ts"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 3);
  EXPECT_EQ(log.Lines()[0].text,
            std::string(kLogName) + ": SFTP TryClean " + dir.Path() + "/radio-*.ts: no sftp session");
}

// A connect of a connected back-end starts a new session; open files are
// reported and closed when the back-end goes.
TEST_F(StoreSftpTest, ReconnectAndFilesLeftOpen) {
  TempDir dir;
  auto store = Connected();
  std::string status;
  ASSERT_TRUE(store->Connect("/", status)) << status;
  ASSERT_EQ(store->Open(dir.File("left.ts")), 0);
  LogCapture log(3);
  store.reset();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text,
            std::string(kLogName) + ": File " + dir.File("left.ts") + " has not been closed");
}

// Each wait for the server is bounded by 3 s; slack for a loaded machine.
constexpr double kWaitBound = CStoreSftp::kTimeoutSeconds + 2.0;
// What "at once" allows: no wait for the server.
constexpr double kAtOnce = 1.0;

// A server that stops answering mid-stream: the request that meets the stall
// ends within the bound, and every later operation fails at once, the
// disconnect included.
TEST_F(StoreSftpTest, StalledServer) {
  TempDir dir;
  auto store = Connected();
  const std::string a = dir.File("a.ts"), b = dir.File("b.ts");
  const auto* data = reinterpret_cast<const uint8_t*>("segment bytes");
  ASSERT_EQ(store->Open(a), 0);
  LogCapture log(2);
  PeerStall stall(server_->Pid());
  ASSERT_GE(stall.Count(), 2u) << "the daemon and the session";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Write(a, data, 7), -ETIMEDOUT);
  EXPECT_LT(SecondsSince(start), kWaitBound);

  const std::vector<std::pair<const char*, std::function<int()>>> later = {
      {"write", [&] { return store->Write(a, data, 7); }},
      {"close", [&] { return store->Close(a); }},
      {"open", [&] { return store->Open(b); }},
      {"delete", [&] { return store->Delete(b); }},
      {"rename", [&] { return store->Rename(b, a); }},
      {"clean-up", [&] { return store->TryClean(dir.Path() + "/radio-*.ts") ? 0 : -ETIMEDOUT; }},
  };
  for (const auto& [what, call] : later) {
    SCOPED_TRACE(what);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(), -ETIMEDOUT);
    EXPECT_LT(SecondsSince(start), kAtOnce);
  }
  EXPECT_EQ(store->openFiles.Count(), 0u);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(store->Disconnect());
  store.reset();
  EXPECT_LT(SecondsSince(start), kAtOnce);

  // One line, for the request that met the stall.
  const std::vector<LogLineSeen> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            std::string(kLogName) + ": SFTP Write " + a + " failed: no answer from the server within 3 s");

  // The next connect starts over on the resumed server.
  stall.Resume();
  store = Connected();
  ASSERT_EQ(store->Open(b), 0);
  EXPECT_EQ(store->Close(b), 1);
}

// The host's time-out check ends a wait before the back-end's own bound: in a
// request, and in a connect to a server that accepts but never greets.
TEST_F(StoreSftpTest, HostEndsAWait) {
  TempDir dir;
  auto store = Connected();
  const std::string a = dir.File("a.ts");
  ASSERT_EQ(store->Open(a), 0);
  int calls = 0;
  auto asked = std::chrono::steady_clock::now();
  // Time is up half a second after the wait began.
  store->interruptCheck = [&] {
    ++calls;
    return SecondsSince(asked) > 0.5;
  };
  LogCapture log(2);
  PeerStall stall(server_->Pid());
  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(store->Write(a, reinterpret_cast<const uint8_t*>("x"), 1), -ETIMEDOUT);
  EXPECT_LT(SecondsSince(asked), 3.0);
  EXPECT_GT(calls, 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text,
            std::string(kLogName) + ": SFTP Write " + a + " failed: ended by the host's time-out");

  calls = 0;
  std::string status;
  asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->Connect("/", status));
  EXPECT_LT(SecondsSince(asked), 3.0);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(status, "SFTP connect failed: ended by the host's time-out");
}

}  // namespace
