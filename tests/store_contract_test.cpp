// What every storage back-end promises the txqueue protocol, run over each of
// them against its real peer (a folder, a real sshd, a real vsftpd): the
// answers of Open, Write, Close, Delete, Rename and TryClean on success and on
// failure, the files they leave, and the failure text they keep. Where the
// back-ends' own rules differ (the SFTP Close answers 1; an FTP server tells a
// missing folder only as a refused one), the row of the back-end says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "storage/StoreFile.h"
#include "storage/StoreFtp.h"
#include "storage/StoreSftp.h"
#include "support/FtpServer.h"
#include "support/HlsFolder.h"
#include "support/SshServer.h"
#include "support/TempDir.h"

namespace {

using Strings = std::vector<std::string>;

constexpr const char* kLogName = "radio [contract]";

// One back-end with its peer: the back-end, the directory it connects to,
// the names it takes for the files of one folder, and where those files lie
// on this machine.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool Ready() const = 0;
  virtual std::unique_ptr<CStoreprotocol> Make() const = 0;
  virtual std::string Directory() const = 0;
  // The back-end's name of a file in the test folder.
  virtual std::string Name(const std::string& file) const = 0;
  // The test folder as this machine sees it.
  virtual std::string Folder() const = 0;

  // A connected back-end, or null with the connect's text.
  std::unique_ptr<CStoreprotocol> Connected(std::string& error) const {
    std::unique_ptr<CStoreprotocol> store = Make();
    if (!store->Connect(Directory(), error)) return nullptr;
    return store;
  }
};

// A folder of this machine, named by its path.
class FolderPeer : public Peer {
 public:
  bool Ready() const override { return !dir_.Path().empty(); }
  std::unique_ptr<CStoreprotocol> Make() const override {
    return std::make_unique<CStoreFile>(kLogName, "", "");
  }
  std::string Directory() const override { return dir_.Path() + "/"; }
  std::string Name(const std::string& file) const override { return dir_.File(file); }
  std::string Folder() const override { return dir_.Path(); }

 private:
  TempDir dir_;
};

// The sshd runs on this machine and reaches the same folder by its path.
class SftpPeer : public FolderPeer {
 public:
  bool Ready() const override { return server_.Ready() && FolderPeer::Ready(); }
  std::unique_ptr<CStoreprotocol> Make() const override {
    return std::make_unique<CStoreSftp>(kLogName, "127.0.0.1", "", "", "", server_.Port(), "",
                                        server_.ClientKeyFile(), "");
  }

 private:
  SshServer server_;
  SshClientHome home_;
};

class FtpPeer : public Peer {
 public:
  FtpPeer() : folder_(server_.MakeFolder("hls")) {}
  bool Ready() const override { return server_.Ready() && !folder_.empty(); }
  std::unique_ptr<CStoreprotocol> Make() const override {
    return std::make_unique<CStoreFtp>(kLogName, "127.0.0.1", FtpServer::kUser, FtpServer::kPassword, "",
                                       server_.Port());
  }
  std::string Directory() const override { return "hls/"; }
  // Relative to the login directory, as the HLS streamer names them.
  std::string Name(const std::string& file) const override { return "hls/" + file; }
  std::string Folder() const override { return folder_; }

 private:
  FtpServer server_;
  std::string folder_;
};

struct BackEnd {
  const char* name;
  std::function<std::unique_ptr<Peer>()> make;
  const char* protocol;  // the head of its failure texts
  int closed;            // Close's answer for a file that it finished
  int openInMissingFolder;
  bool cleanOfMissingFolder;
};

const BackEnd kBackEnds[] = {
    {"File", [] { return std::make_unique<FolderPeer>(); }, "FILE", 0, -ENOENT, true},
    {"Sftp", [] { return std::make_unique<SftpPeer>(); }, "SFTP", 1, -ENOENT, true},
    {"Ftp", [] { return std::make_unique<FtpPeer>(); }, "FTP", 0, -EACCES, false},
};

// The test's name carries the back-end's.
void PrintTo(const BackEnd& backEnd, std::ostream* out) { *out << backEnd.name; }

class StoreContract : public ::testing::TestWithParam<BackEnd> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CStoreprotocol::StaticInit());
    peer_ = GetParam().make();
    ASSERT_TRUE(peer_->Ready());
    std::string error;
    store_ = peer_->Connected(error);
    ASSERT_TRUE(store_) << error;
  }

  std::string Name(const std::string& file) const { return peer_->Name(file); }
  std::string Local(const std::string& file) const { return peer_->Folder() + "/" + file; }
  std::string Content(const std::string& file) const { return ReadFile(Local(file)); }
  bool Exists(const std::string& file) const { return std::filesystem::exists(Local(file)); }
  void Make(const std::string& file, const std::string& content) const {
    std::ofstream(Local(file)) << content;
  }
  Strings Files() const { return FolderNames(peer_->Folder()); }
  // Writes the whole text as one file: its open, one write and its close.
  void Upload(const std::string& file, const std::string& text) {
    const std::string name = Name(file);
    ASSERT_EQ(store_->Open(name), 0) << store_->failureText;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(store_->Write(name, bytes, 0), 0);
    EXPECT_EQ(store_->Write(name, bytes, static_cast<int>(text.size())), static_cast<int>(text.size()));
    EXPECT_EQ(store_->Close(name), GetParam().closed) << store_->failureText;
  }
  // The failure text that the last failed operation kept.
  void ExpectFailureText(const std::string& operation, const std::string& name) const {
    const std::string head = std::string(GetParam().protocol) + " " + operation + " " + name + " failed: ";
    EXPECT_EQ(store_->failureText.rfind(head, 0), 0u) << store_->failureText;
    EXPECT_GT(store_->failureText.size(), head.size()) << store_->failureText;
  }

  std::unique_ptr<Peer> peer_;
  std::unique_ptr<CStoreprotocol> store_;
};

TEST_P(StoreContract, UploadsAFileWhole) {
  Upload("a.ts", "segment bytes");
  EXPECT_EQ(Content("a.ts"), "segment bytes");
  // An open truncates what the name held.
  Upload("a.ts", "seg");
  EXPECT_EQ(Content("a.ts"), "seg");
  // A write above what one request of a server may carry (OpenSSH: 256 KiB) goes up whole.
  std::string big(600 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  Upload("b.ts", big);
  EXPECT_TRUE(Content("b.ts") == big);
  EXPECT_EQ(store_->openFiles.Count(), 0u);
}

TEST_P(StoreContract, NamesThatAreNotOpen) {
  const std::string name = Name("a.ts");
  const auto* bytes = reinterpret_cast<const uint8_t*>("abcd");
  EXPECT_EQ(store_->Write(name, bytes, 4), -EBADF);
  EXPECT_EQ(store_->Close(name), -EBADF);
  Upload("a.ts", "abcd");
  EXPECT_EQ(store_->Close(name), -EBADF);
  EXPECT_EQ(store_->Write(name, bytes, 4), -EBADF);
  EXPECT_EQ(Content("a.ts"), "abcd");
}

TEST_P(StoreContract, RenameReplacesItsTargetAndDeleteRemoves) {
  Make("a.ts.tmp", "new");
  Make("a.ts", "old");
  EXPECT_EQ(store_->Rename(Name("a.ts.tmp"), Name("a.ts")), 0) << store_->failureText;
  EXPECT_EQ(Content("a.ts"), "new");
  EXPECT_FALSE(Exists("a.ts.tmp"));
  EXPECT_EQ(store_->Rename(Name("a.ts"), Name("b.ts")), 0) << store_->failureText;
  EXPECT_EQ(Content("b.ts"), "new");
  EXPECT_EQ(store_->Delete(Name("b.ts")), 0) << store_->failureText;
  EXPECT_EQ(Files(), Strings{});
}

TEST_P(StoreContract, FailuresAnswerTheirErrorAndKeepTheirText) {
  struct Case {
    const char* what;
    std::function<int()> run;
    int result;
    const char* operation;
    std::string name;
  };
  const std::string missing = Name("gone.ts"), other = Name("x.ts"), nowhere = Name("no-such-dir/x.ts");
  const Case cases[] = {
      {"delete of a missing file", [&] { return store_->Delete(missing); }, -ENOENT, "Delete", missing},
      {"rename of a missing file", [&] { return store_->Rename(missing, other); }, -ENOENT, "Rename",
       missing + " -> " + other},
      {"open in a missing folder", [&] { return store_->Open(nowhere); }, GetParam().openInMissingFolder,
       "Open", nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_->failureText.clear();
    EXPECT_EQ(c.run(), c.result);
    ExpectFailureText(c.operation, c.name);
  }
  EXPECT_EQ(store_->openFiles.Count(), 0u);
  EXPECT_EQ(Files(), Strings{});
}

TEST_P(StoreContract, TryCleanRemovesTheMatchesOnly) {
  for (const char* file : {"radio-1.ts", "radio-2.ts", "radio-1.ts.tmp", "radio.m3u8", "other-1.ts"})
    Make(file, "x");
  EXPECT_TRUE(store_->TryClean(Name("radio-*.ts")));
  EXPECT_EQ(Files(), (Strings{"other-1.ts", "radio-1.ts.tmp", "radio.m3u8"}));
  EXPECT_TRUE(store_->TryClean(Name("radio-*.ts.tmp")));
  EXPECT_EQ(Files(), (Strings{"other-1.ts", "radio.m3u8"}));
  // Nothing to match, in a folder that exists.
  EXPECT_TRUE(store_->TryClean(Name("radio-*.ts")));
  EXPECT_EQ(Files(), (Strings{"other-1.ts", "radio.m3u8"}));
  EXPECT_EQ(store_->TryClean(Name("no-such-dir/radio-*.ts")), GetParam().cleanOfMissingFolder);
}

INSTANTIATE_TEST_SUITE_P(EveryBackEnd, StoreContract, ::testing::ValuesIn(kBackEnds),
                         [](const ::testing::TestParamInfo<BackEnd>& info) { return info.param.name; });

}  // namespace
