// The folder back-end on a real folder: its answers (negated errno values), the
// files it leaves, its messages, the replacing rename with its fallback, the
// clean-up, and the logon scope around each operation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/StoreFile.h"
#include "support/LogCapture.h"
#include "support/RecordingLogonApi.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "radio [hls_file]";

// "name=content" makes a file, "name/" a folder, "name->target" a link.
void MakeEntries(const TempDir& dir, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.back() == '/') {
      fs::create_directories(dir.File(e));
    } else if (auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_symlink(e.substr(arrow + 2), dir.File(e.substr(0, arrow)));
    } else {
      auto eq = e.find('=');
      std::ofstream(dir.File(e.substr(0, eq))) << (eq == std::string::npos ? "" : e.substr(eq + 1));
    }
  }
}

// The folder's entries in the form MakeEntries takes, sorted.
std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink())
      out.push_back(name + "->" + fs::read_symlink(e.path()).string());
    else if (e.is_directory())
      out.push_back(name + "/");
    else {
      std::ifstream in(e.path());
      std::stringstream content;
      content << in.rdbuf();
      out.push_back(name + "=" + content.str());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs one step: "open a", "write a text", "close a", "delete a", "rename a b",
// "clean pattern"; names are inside the folder.
int RunStep(CStoreFile& store, const TempDir& dir, const std::string& step) {
  std::istringstream in(step);
  std::string op, a, b;
  in >> op >> a >> b;
  const std::string path = dir.File(a);
  if (op == "open") return store.Open(path);
  if (op == "write")
    return store.Write(path, reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()));
  if (op == "close") return store.Close(path);
  if (op == "delete") return store.Delete(path);
  if (op == "rename") return store.Rename(path, dir.File(b));
  if (op == "clean") return store.TryClean(path) ? 1 : 0;
  ADD_FAILURE() << "unknown step " << step;
  return 0;
}

struct Step {
  std::string step;
  int answer;
};

struct OperationCase {
  const char* what;
  std::vector<std::string> before;
  std::vector<Step> steps;
  std::vector<std::string> after;
  std::vector<std::string> lines;  // "level text", {dir} for the folder
};

TEST(StoreFile, Operations) {
  const OperationCase cases[] = {
      {"open, write, close",
       {},
       {{"open a.ts", 0}, {"write a.ts abc", 3}, {"write a.ts de", 2}, {"close a.ts", 0}},
       {"a.ts=abcde"},
       {}},
      {"open truncates",
       {"a.ts=old content"},
       {{"open a.ts", 0}, {"write a.ts new", 3}, {"close a.ts", 0}},
       {"a.ts=new"},
       {}},
      {"open in a missing folder",
       {},
       {{"open none/a.ts", -ENOENT}},
       {},
       {"2 radio [hls_file]: FILE Open {dir}/none/a.ts failed: No such file or directory"}},
      {"open a folder",
       {"d/"},
       {{"open d", -EISDIR}},
       {"d/"},
       {"2 radio [hls_file]: FILE Open {dir}/d failed: Is a directory"}},
      {"write and close of a file not open",
       {"a.ts=x"},
       {{"write a.ts abc", -EBADF}, {"close a.ts", -EBADF}},
       {"a.ts=x"},
       {}},
      {"close twice",
       {},
       {{"open a.ts", 0}, {"close a.ts", 0}, {"close a.ts", -EBADF}, {"write a.ts x", -EBADF}},
       {"a.ts="},
       {}},
      {"delete", {"a.ts=x", "b.ts=y"}, {{"delete a.ts", 0}}, {"b.ts=y"}, {}},
      {"delete of a missing file",
       {},
       {{"delete a.ts", -ENOENT}},
       {},
       {"2 radio [hls_file]: FILE Delete {dir}/a.ts failed: No such file or directory"}},
      {"rename to a new name", {"a.ts.tmp=seg"}, {{"rename a.ts.tmp a.ts", 0}}, {"a.ts=seg"}, {}},
      {"rename onto an existing file replaces it",
       {"radio.m3u8.tmp=new list", "radio.m3u8=old list"},
       {{"rename radio.m3u8.tmp radio.m3u8", 0}},
       {"radio.m3u8=new list"},
       {}},
      {"rename of a missing file",
       {"b.ts=y"},
       {{"rename a.ts b.ts", -ENOENT}},
       {"b.ts=y"},
       {"2 radio [hls_file]: FILE Rename {dir}/a.ts -> {dir}/b.ts failed: No such file or directory"}},
      {"rename of a file onto a folder",
       {"a.ts=x", "d/"},
       {{"rename a.ts d", -EISDIR}},
       {"a.ts=x", "d/"},
       {"2 radio [hls_file]: FILE Rename {dir}/a.ts -> {dir}/d failed: Is a directory"}},
      {"rename of a folder onto a file",
       {"a.ts=x", "d/"},
       {{"rename d a.ts", -ENOTDIR}},
       {"a.ts=x", "d/"},
       {"2 radio [hls_file]: FILE Rename {dir}/d -> {dir}/a.ts failed: Not a directory"}},
  };
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeEntries(dir, c.before);
    LogCapture log;
    {
      CStoreFile store(kLogName, "", "");
      for (const Step& s : c.steps) EXPECT_EQ(RunStep(store, dir, s.step), s.answer) << s.step;
    }
    EXPECT_EQ(Entries(dir), c.after);
    std::vector<std::string> lines;
    for (const LogLineSeen& l : log.Lines()) lines.push_back(std::to_string(l.level) + " " + l.text);
    std::vector<std::string> expected;
    for (const std::string& l : c.lines) expected.push_back(Replace(l, "{dir}", dir.Path()));
    EXPECT_EQ(lines, expected);
  }
}

TEST(StoreFile, CleanUp) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    const char* pattern;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"wildcard pattern",
       {"radio-1.ts", "radio-2.ts", "radio.m3u8", "radio-1.ts.tmp", "radio-x.ts/"},
       "radio-*.ts",
       {"radio-1.ts.tmp=", "radio-x.ts/", "radio.m3u8="}},
      {"segment form: another stream's segments and other files stay",
       {"radio-20250101-120000.ts", "radio-20250101-120001.ts", "radio-hd-20250101-120000.ts",
        "radio-20250101-120002.ts.tmp", "radio.m3u8", "radio-hd.m3u8", "notes.txt"},
       "radio-????????"
       "-??????.ts",  // split where "??-" would make a trigraph
       {"notes.txt=", "radio-20250101-120002.ts.tmp=", "radio-hd-20250101-120000.ts=", "radio-hd.m3u8=",
        "radio.m3u8="}},
      {"temporary segments",
       {"radio-20250101-120000.ts", "radio-20250101-120002.ts.tmp", "radio-hd-20250101-120002.ts.tmp"},
       "radio-????????"
       "-??????.ts.tmp",
       {"radio-20250101-120000.ts=", "radio-hd-20250101-120002.ts.tmp="}},
      {"a link to a file goes, a link to a folder and a dangling link stay",
       {"target.bin=t", "d/", "radio-1.ts->target.bin", "radio-2.ts->d", "radio-3.ts->none"},
       "radio-*.ts",
       {"d/", "radio-2.ts->d", "radio-3.ts->none", "target.bin=t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeEntries(dir, c.before);
    LogCapture log;
    CStoreFile store(kLogName, "", "");
    EXPECT_EQ(RunStep(store, dir, std::string("clean ") + c.pattern), 1);
    EXPECT_EQ(Entries(dir), c.after);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(StoreFile, CleanUpOfAMissingFolderIsQuiet) {
  TempDir dir;
  LogCapture log;
  CStoreFile store(kLogName, "", "");
  EXPECT_TRUE(store.TryClean(dir.File("none/radio-*.ts")));
  EXPECT_TRUE(log.Lines().empty());
}

// A destination that refuses replacing moves, as some network shares do.
class NoReplaceStore : public CStoreFile {
 public:
  using CStoreFile::CStoreFile;
  int moves = 0;

 protected:
  int ReplacingMove(const std::string&, const std::string&) override {
    ++moves;
    return EEXIST;
  }
};

TEST(StoreFile, RenameFallsBackForGoodWhenReplacingMovesAreRefused) {
  TempDir dir;
  MakeEntries(dir, {"a.ts.tmp=one", "a.ts=old", "b.ts.tmp=two", "d/", "d/inside", "c.tmp=three"});
  LogCapture log;
  NoReplaceStore store(kLogName, "", "");
  EXPECT_EQ(store.Rename(dir.File("a.ts.tmp"), dir.File("a.ts")), 0);
  EXPECT_FALSE(store.atomicReplace);
  // Later renames delete the destination (there is none here) and rename.
  EXPECT_EQ(store.Rename(dir.File("b.ts.tmp"), dir.File("b.ts")), 0);
  EXPECT_EQ(store.Rename(dir.File("c.tmp"), dir.File("d")), -EISDIR);
  EXPECT_EQ(store.moves, 1);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"a.ts=one", "b.ts=two", "c.tmp=three", "d/"}));

  std::vector<std::string> lines;
  for (const LogLineSeen& l : log.Lines()) lines.push_back(std::to_string(l.level) + " " + l.text);
  const std::string d = dir.Path();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "3 radio [hls_file]: FILE Rename " + d + "/a.ts.tmp -> " + d +
                           "/a.ts : Move over existing atomically not supported",
                       "2 radio [hls_file]: FILE Rename: deleting " + d + "/d failed: " +
                           std::to_string(EISDIR) + "!=" + std::to_string(ENOENT) + ":Is a directory",
                   }));
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(StoreFile, FilesLeftOpenAreReportedAndClosedAtDestruction) {
  TempDir dir;
  LogCapture log;
  const int before = OpenDescriptors();
  {
    CStoreFile store(kLogName, "", "");
    ASSERT_EQ(store.Open(dir.File("radio-1.ts.tmp")), 0);
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 3);
  EXPECT_EQ(log.Lines()[0].text,
            "radio [hls_file]: File " + dir.File("radio-1.ts.tmp") + " has not been closed");
}

TEST(StoreFile, ForwardSlashes) {
  CStoreFile store(kLogName, "", "");
  EXPECT_TRUE(store.UsesForwardSlash());
}

// Every operation but Close runs inside one logon scope; Connect logs on.
TEST(StoreFile, LogonScopes) {
  TempDir dir;
  MakeEntries(dir, {"b.ts=x"});
  RecordingLogonApi api;
  CStoreFile store(kLogName, "alice", "secret", api);
  std::string error;
  ASSERT_TRUE(store.Connect(dir.Path() + "/", error));
  EXPECT_EQ(api.Take(), (std::vector<std::string>{"LogonUser alice - secret new-credentials"}));

  const std::vector<std::string> scoped = {"Impersonate 100", "Revert"};
  struct Case {
    const char* step;
    bool inScope;
  };
  const Case cases[] = {{"open a.ts", true},        {"write a.ts abc", true}, {"close a.ts", false},
                        {"rename a.ts c.ts", true}, {"delete c.ts", true},    {"clean radio-*.ts", true},
                        {"write b.ts x", false},    {"close b.ts", false}};
  for (const Case& c : cases) {
    RunStep(store, dir, c.step);
    EXPECT_EQ(api.Take(), c.inScope ? scoped : std::vector<std::string>{}) << c.step;
  }
  EXPECT_TRUE(store.Disconnect());
  EXPECT_TRUE(api.Take().empty());
}

TEST(StoreFile, ConnectWithoutUserLogsOnAsNetworkService) {
  RecordingLogonApi api;
  CStoreFile store(kLogName, "", "secret", api);
  std::string error;
  EXPECT_TRUE(store.Connect("/var/hls/", error));
  EXPECT_EQ(api.Take(), (std::vector<std::string>{"LogonUser NetworkService - secret new-credentials"}));
  // A second connect replaces the token.
  EXPECT_TRUE(store.Connect("/var/hls/", error));
  EXPECT_EQ(api.Take(), (std::vector<std::string>{"CloseHandle 100",
                                                  "LogonUser NetworkService - secret new-credentials"}));
}

TEST(StoreFile, FailedLogonGivesTheSystemText) {
  RecordingLogonApi api;
  api.logonSucceeds = false;
  api.lastError = EACCES;
  CStoreFile store(kLogName, "alice", "wrong", api);
  std::string error;
  EXPECT_FALSE(store.Connect("/var/hls/", error));
  EXPECT_EQ(error, "Permission denied");
}

}  // namespace
