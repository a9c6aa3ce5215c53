// The storage base: wildcard matching, path splitting, the open-file map, and
// the txqueue protocol as the media library's URL layer drives it.
#include "storeprotocol/Storeprotocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/Log.h"
#include "support/LogCapture.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
}

namespace {

TEST(StoreMatchWildcard, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"radio-*.ts", "radio-0101-1200.ts", true},
      {"radio-*.ts", "radio-.ts", true},
      {"radio-*.ts", "radio-1.ts.tmp", false},
      {"radio-*.ts", "Radio-1.ts", false},
      {"radio-*.ts.tmp", "radio-1.ts.tmp", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "anything", true},
      {"a*", "", false},
      {"*.ts", "x.ts.ts", true},
      {"*a*b", "xaybzb", true},
      {"*a*b", "xaybzc", false},
      // The segment form, split where "??-" would make a trigraph.
      {"radio-????????"
       "-??????.ts",
       "radio-20250101-120000.ts", true},
      {"radio-????????"
       "-??????.ts",
       "radio-hd-20250101-120000.ts", false},
      {"radio-????????"
       "-??????.ts.tmp",
       "radio-20250101-120000.ts.tmp", true},
      {"radio-????????"
       "-??????.ts",
       "radio-20250101-120000.ts.tmp", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CStoreprotocol::MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(StoreSplitPath, Cases) {
  struct Case {
    const char* path;
    const char* directory;
    const char* file;
  };
  const Case cases[] = {
      {"dir/sub/x-*.ts", "dir/sub", "x-*.ts"},
      {"C:\\hls/x-*.ts", "C:\\hls", "x-*.ts"},
      {"C:\\hls\\x-*.ts", "C:\\hls", "x-*.ts"},
      {"/x-*.ts", "/", "x-*.ts"},
      {"x-*.ts", "", "x-*.ts"},
      {"/var/hls/", "/var/hls", ""},
  };
  for (const Case& c : cases) {
    std::string directory = "old", file = "old";
    CStoreprotocol::SplitPath(c.path, directory, file);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
}

// A back-end that records what reaches it and answers as told.
class RecordingStore : public CStoreprotocol {
 public:
  RecordingStore(bool forwardSlash = true)
      : CStoreprotocol("radio [hls_file]"), forwardSlash_(forwardSlash) {}
  ~RecordingStore() override { ReportOpenFiles(); }

  bool Connect(const std::string&, std::string&) override { return true; }
  bool Disconnect() override { return true; }
  int Open(const std::string& name) override {
    calls.push_back("Open " + name);
    if (answer == 0) openFiles.Store(name, std::make_unique<StoreHandle>());
    return answer;
  }
  int Write(const std::string& name, const uint8_t* bytes, int length) override {
    calls.push_back("Write " + name + " " + std::string(reinterpret_cast<const char*>(bytes), length));
    if (answer < 0 && !ownText.empty()) failureText = ownText;
    return answer == 0 ? length : answer;
  }
  int Close(const std::string& name) override {
    calls.push_back("Close " + name);
    openFiles.Erase(name);
    return answer;
  }
  int Delete(const std::string& name) override {
    calls.push_back("Delete " + name);
    return answer;
  }
  int Rename(const std::string& from, const std::string& to) override {
    calls.push_back("Rename " + from + " " + to);
    return answer;
  }
  bool TryClean(const std::string&) override { return true; }
  bool UsesForwardSlash() override { return forwardSlash_; }
  void FreeHandle(std::unique_ptr<StoreHandle>) override { ++freed; }

  std::string Url(const std::string& name) const { return "txqueue://" + std::to_string(Id()) + "/" + name; }

  int answer = 0;       // what the next operations answer (0 or a negated errno)
  std::string ownText;  // the failure text a failing write gives, if any
  std::vector<std::string> calls;
  int freed = 0;

 private:
  bool forwardSlash_;
};

class TxqueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CStoreprotocol::StaticInit());
    av_log_set_callback(MediaLogCallback);
  }

  // Opens for writing, writes `bytes` when the open succeeded, closes; answers
  // the first failure or the close's answer.
  static int OpenWriteClose(const std::string& url, const std::string& bytes) {
    URLContext* h = nullptr;
    int r =
        ffurl_open_whitelist(&h, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (r < 0) return r;
    if (!bytes.empty()) {
      int w = ffurl_write(h, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      if (w < 0) {
        ffurl_closep(&h);
        return w;
      }
    }
    return ffurl_closep(&h);
  }

  LogCapture log{2};
};

TEST_F(TxqueueTest, RegisteredOnceAndFoundByScheme) {
  ASSERT_TRUE(CStoreprotocol::StaticInit());
  EXPECT_STREQ(avio_find_protocol_name("txqueue://1/radio.m3u8"), "txqueue");
  const URLProtocol** list = ffurl_get_protocols(nullptr, nullptr);
  int seen = 0;
  for (int i = 0; list && list[i]; ++i) seen += std::strcmp(list[i]->name, "txqueue") == 0;
  av_free(list);
  EXPECT_EQ(seen, 1);
}

TEST_F(TxqueueTest, OperationsReachTheBackEndOfTheUrl) {
  RecordingStore store, other, backslash(false);
  const std::string longName = "/var/hls/" + std::string(300, 'n') + ".ts";
  struct Case {
    const char* what;
    std::function<int()> run;
    int answer;  // the back-end's answer
    int expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open, write, close",
       [&] { return OpenWriteClose(store.Url("/var/hls/radio.m3u8.tmp"), "#EXTM3U"); },
       0,
       0,
       {"Open /var/hls/radio.m3u8.tmp", "Write /var/hls/radio.m3u8.tmp #EXTM3U",
        "Close /var/hls/radio.m3u8.tmp"}},
      {"a name with white space is taken whole",
       [&] { return OpenWriteClose(store.Url("/var/my hls/radio 1.m3u8"), ""); },
       0,
       0,
       {"Open /var/my hls/radio 1.m3u8", "Close /var/my hls/radio 1.m3u8"}},
      {"a name beyond 260 characters is taken whole",
       [&] { return OpenWriteClose(store.Url(longName), ""); },
       0,
       0,
       {"Open " + longName, "Close " + longName}},
      {"backslashes become slashes",
       [&] { return OpenWriteClose(store.Url("C:\\hls/radio.m3u8"), ""); },
       0,
       0,
       {"Open C:/hls/radio.m3u8", "Close C:/hls/radio.m3u8"}},
      {"the open's failure goes back",
       [&] { return OpenWriteClose(store.Url("/var/hls/a.ts"), ""); },
       -EACCES,
       AVERROR(EACCES),
       {"Open /var/hls/a.ts"}},
      {"delete",
       [&] { return ffurl_delete(store.Url("/var/hls/radio-1.ts").c_str()); },
       0,
       0,
       {"Delete /var/hls/radio-1.ts"}},
      {"the delete's failure goes back",
       [&] { return ffurl_delete(store.Url("/var/hls/radio-1.ts").c_str()); },
       -ENOENT,
       AVERROR(ENOENT),
       {"Delete /var/hls/radio-1.ts"}},
      {"move",
       [&] { return ffurl_move(store.Url("/var/hls/a.ts.tmp").c_str(), store.Url("/var/hls/a.ts").c_str()); },
       0,
       0,
       {"Rename /var/hls/a.ts.tmp /var/hls/a.ts"}},
      {"the move's failure goes back",
       [&] { return ffurl_move(store.Url("/var/hls/a.ts.tmp").c_str(), store.Url("/var/hls/a.ts").c_str()); },
       -EEXIST,
       AVERROR(EEXIST),
       {"Rename /var/hls/a.ts.tmp /var/hls/a.ts"}},
      {"a move to another back-end is refused",
       [&] { return ffurl_move(store.Url("/var/hls/a.ts.tmp").c_str(), other.Url("/var/hls/a.ts").c_str()); },
       0,
       AVERROR(EXDEV),
       {}},
  };
  for (const Case& c : cases) {
    store.calls.clear();
    store.answer = c.answer;
    EXPECT_EQ(c.run(), c.expected) << c.what;
    EXPECT_EQ(store.calls, c.calls) << c.what;
  }
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(store.openFiles.Count(), 0u);

  EXPECT_EQ(OpenWriteClose(backslash.Url("C:\\hls/radio.m3u8"), ""), 0);
  EXPECT_EQ(ffurl_move(backslash.Url("C:/hls/a.tmp").c_str(), backslash.Url("C:/hls/a").c_str()), 0);
  EXPECT_EQ(backslash.calls,
            (std::vector<std::string>{"Open C:\\hls\\radio.m3u8", "Close C:\\hls\\radio.m3u8",
                                      "Rename C:\\hls\\a.tmp C:\\hls\\a"}));
}

TEST_F(TxqueueTest, WriteFailureGoesBack) {
  RecordingStore store;
  URLContext* h = nullptr;
  ASSERT_EQ(ffurl_open_whitelist(&h, store.Url("a.ts").c_str(), AVIO_FLAG_WRITE, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            0);
  store.answer = -ENOSPC;
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(ffurl_write(h, bytes, 3), AVERROR(ENOSPC));
  store.answer = 0;
  EXPECT_EQ(ffurl_closep(&h), 0);
}

// A failure leaves a text for the stream's status: the back-end's own, else
// the operation's; later successes keep it. A file whose write or close
// failed is not moved until it has been opened again.
TEST_F(TxqueueTest, FailureTextsAndFilesNotWrittenWhole) {
  RecordingStore store;
  URLContext* h = nullptr;
  auto open = [&] {
    return ffurl_open_whitelist(&h, store.Url("/hls/a.ts.tmp").c_str(), AVIO_FLAG_WRITE, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
  };
  auto write = [&] { return ffurl_write(h, reinterpret_cast<const uint8_t*>("xy"), 2); };
  auto close = [&] { return ffurl_closep(&h); };
  auto move = [&] { return ffurl_move(store.Url("/hls/a.ts.tmp").c_str(), store.Url("/hls/a.ts").c_str()); };
  struct Step {
    const char* what;
    std::function<int()> run;
    int answer;
    const char* ownText;
    int expected;
    const char* failureText;
    const char* call;  // the back-end's call, or none
  };
  const Step steps[] = {
      {"open", open, 0, "", 0, "", "Open /hls/a.ts.tmp"},
      {"a failed write", write, -ENOSPC, "", AVERROR(ENOSPC),
       "Write /hls/a.ts.tmp failed: No space left on device", "Write /hls/a.ts.tmp xy"},
      {"a close that succeeds keeps the text", close, 0, "", 0,
       "Write /hls/a.ts.tmp failed: No space left on device", "Close /hls/a.ts.tmp"},
      {"the move of that file is refused here", move, 0, "", AVERROR(EIO),
       "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole", nullptr},
      {"opened again", open, 0, "", 0,
       "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole", "Open /hls/a.ts.tmp"},
      {"a write with the back-end's text", write, -EIO, "SFTP Write /hls/a.ts.tmp failed: quota",
       AVERROR(EIO), "SFTP Write /hls/a.ts.tmp failed: quota", "Write /hls/a.ts.tmp xy"},
      {"a failed close", close, -EIO, "", AVERROR(EIO), "Close /hls/a.ts.tmp failed: Input/output error",
       "Close /hls/a.ts.tmp"},
      {"refused again", move, 0, "", AVERROR(EIO),
       "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole", nullptr},
      {"open", open, 0, "", 0, "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole",
       "Open /hls/a.ts.tmp"},
      {"written whole", write, 0, "", 2,
       "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole", "Write /hls/a.ts.tmp xy"},
      {"closed", close, 0, "", 0, "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole",
       "Close /hls/a.ts.tmp"},
      {"now it moves", move, 0, "", 0,
       "Rename /hls/a.ts.tmp -> /hls/a.ts refused: the file was not written whole",
       "Rename /hls/a.ts.tmp /hls/a.ts"},
      {"a failed move", move, -EACCES, "", AVERROR(EACCES),
       "Rename /hls/a.ts.tmp -> /hls/a.ts failed: Permission denied", "Rename /hls/a.ts.tmp /hls/a.ts"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    store.calls.clear();
    store.answer = step.answer;
    store.ownText = step.ownText;
    EXPECT_EQ(step.run(), step.expected);
    EXPECT_EQ(store.failureText, step.failureText);
    EXPECT_EQ(store.calls, step.call ? std::vector<std::string>{step.call} : std::vector<std::string>{});
  }
}

TEST_F(TxqueueTest, ReadAnswersIoErrorAndReadsNothing) {
  RecordingStore store;
  URLContext* h = nullptr;
  ASSERT_EQ(ffurl_open_whitelist(&h, store.Url("a.ts").c_str(), AVIO_FLAG_READ_WRITE, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            0);
  uint8_t buffer[16] = {};
  EXPECT_EQ(ffurl_read(h, buffer, sizeof buffer), AVERROR(EIO));
  ffurl_closep(&h);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"Open a.ts", "Close a.ts"}));
}

// A URL that does not name a live back-end reaches none, whatever it holds, and
// is refused with an error the muxer can report.
TEST_F(TxqueueTest, BadAndUnknownUrlsAreRefused) {
  RecordingStore store;
  auto gone = std::make_unique<RecordingStore>();
  const std::string goneUrl = gone->Url("a.ts");
  gone.reset();
  const std::string address = "txqueue://" + std::to_string(reinterpret_cast<uintptr_t>(&store)) + "/a.ts";

  struct Case {
    std::string url;
    const char* line;
  };
  const Case cases[] = {
      {"txqueue://abc/a.ts", "txstore_connect bad path txqueue://abc/a.ts"},
      {"txqueue://0x55d1c3a0/a.ts", "txstore_connect bad path txqueue://0x55d1c3a0/a.ts"},
      {"txqueue://7", "txstore_connect bad path txqueue://7"},
      {"txqueue://7/", "txstore_connect bad path txqueue://7/"},
      {"txqueue:///a.ts", "txstore_connect bad path txqueue:///a.ts"},
      {"txqueue://-1/a.ts", "txstore_connect bad path txqueue://-1/a.ts"},
      {"txqueue://184467440737095516150/a.ts",
       "txstore_connect bad path txqueue://184467440737095516150/a.ts"},
      {goneUrl, "txstore_connect no storage for "},
      {"txqueue://0/a.ts", "txstore_connect no storage for txqueue://0/a.ts"},
      {address, "txstore_connect no storage for "},
  };
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(OpenWriteClose(c.url, "x"), AVERROR(EINVAL)) << c.url;
    EXPECT_EQ(ffurl_delete(c.url.c_str()), AVERROR(EINVAL)) << c.url;
    EXPECT_EQ(ffurl_move(c.url.c_str(), store.Url("b.ts").c_str()), AVERROR(EINVAL)) << c.url;
    EXPECT_EQ(ffurl_move(store.Url("b.ts").c_str(), c.url.c_str()), AVERROR(EINVAL)) << c.url;
    std::vector<LogLineSeen> lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u) << c.url;
    for (const LogLineSeen& l : lines) {
      EXPECT_EQ(l.level, 2 | 256);  // the media library's lines come through the data logger
      EXPECT_EQ(l.text.rfind(c.line, 0), 0u) << l.text;
    }
  }
  EXPECT_TRUE(store.calls.empty());
}

TEST(StoreOpenFiles, MapFindStoreErase) {
  RecordingStore store;
  EXPECT_EQ(store.openFiles.Find("a.ts"), nullptr);
  store.openFiles.Store("a.ts", std::make_unique<StoreHandle>());
  StoreHandle* handle = store.openFiles.Find("a.ts");
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(store.openFiles.Find("a.t"), nullptr);
  EXPECT_EQ(store.openFiles.Erase("b.ts"), nullptr);
  EXPECT_EQ(store.openFiles.Erase("a.ts").get(), handle);
  EXPECT_EQ(store.openFiles.Count(), 0u);
}

TEST(StoreOpenFiles, FilesLeftOpenAreReportedAndReleased) {
  LogCapture log(3);
  auto store = std::make_unique<RecordingStore>();
  store->Open("/var/hls/radio-1.ts");
  store->Open("/var/hls/radio.m3u8.tmp");
  store->Open("/var/hls/radio-2.ts");
  store->Close("/var/hls/radio-2.ts");
  RecordingStore* seen = store.get();
  seen->ReportOpenFiles();
  EXPECT_EQ(seen->freed, 2);
  EXPECT_EQ(seen->openFiles.Count(), 0u);
  std::vector<std::string> texts;
  for (const LogLineSeen& l : log.Lines()) {
    EXPECT_EQ(l.level, 3);
    texts.push_back(l.text);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"radio [hls_file]: File /var/hls/radio-1.ts has not been closed",
                                      "radio [hls_file]: File /var/hls/radio.m3u8.tmp has not been closed"}));
  log.Clear();
  store.reset();
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StoreIds, EveryBackEndHasItsOwnLiveId) {
  auto a = std::make_unique<RecordingStore>();
  auto b = std::make_unique<RecordingStore>();
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(CStoreprotocol::FindLive(a->Id()), a.get());
  const uint64_t id = a->Id();
  a.reset();
  EXPECT_EQ(CStoreprotocol::FindLive(id), nullptr);
  auto c = std::make_unique<RecordingStore>();
  EXPECT_NE(c->Id(), id);
}

}  // namespace
