// The project's changes to FFmpeg that module code relies on: protocol
// registration in the URL layer, the udp protocol's "mcastjoin" option and
// the rtp protocol's port search.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/OpenSockets.h"
#include "support/Prerequisite.h"
#include "support/UdpReceiver.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/opt.h"
}

namespace {

// Registration fills process-wide slots for good, so every test that
// registers runs in a child process and leaves this one's table alone.
// A child prints what failed and exits with 1.
int childFailures = 0;
// Counts a failure and goes on, so one run of the child shows every check that failed. Google Test
// assertions would not do here, because their results stay in the child; only its exit code
// reaches the parent.
#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      ++childFailures;                                                        \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
    }                                                                         \
  } while (0)
// The "threadsafe" style starts the test binary afresh for the child, so the body begins with an
// untouched protocol table. _Exit skips destructors and exit handlers and does not flush streams,
// hence the fflush before it. The empty pattern accepts any output, so the exit code alone
// decides.
#define EXPECT_IN_CHILD(body)                       \
  do {                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe"); \
    EXPECT_EXIT(                                    \
        {                                           \
          body();                                   \
          std::fflush(stderr);                      \
          std::_Exit(childFailures ? 1 : 0);        \
        },                                          \
        ::testing::ExitedWithCode(0), "");          \
  } while (0)

// A protocol that records the calls it gets.
std::string calls;

int RecOpen(URLContext* h, const char* url, int) {
  calls += std::string("open ") + url + "\n";
  return 0;
}
// Reporting the full size tells the caller that everything was taken; a smaller number would bring
// further calls and more lines in the record.
int RecWrite(URLContext*, const unsigned char*, int size) {
  calls += "write " + std::to_string(size) + "\n";
  return size;
}
// Reading always fails, but the function must exist: a protocol is listed for input only when it
// has a read callback.
int RecRead(URLContext*, unsigned char*, int) { return AVERROR(EIO); }
int RecClose(URLContext*) {
  calls += "close\n";
  return 0;
}
// The odd result is deliberate: a caller that sees ENOENT knows that the protocol's own return
// value was passed back.
int RecDelete(URLContext* h) {
  calls += std::string("delete ") + h->filename + "\n";
  return AVERROR(ENOENT);
}
int RecMove(URLContext* from, URLContext* to) {
  calls += std::string("move ") + from->filename + " " + to->filename + "\n";
  return 0;
}

const AVClass kRecClass = [] {
  AVClass c{};
  c.class_name = "changestest";
  c.item_name = av_default_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// Only the pointer to the name is kept, so the name must outlive the protocol; the callers pass
// literals or static arrays.
URLProtocol MakeProtocol(const char* name) {
  URLProtocol p{};
  p.name = name;
  p.url_open = RecOpen;
  p.url_read = RecRead;
  p.url_write = RecWrite;
  p.url_close = RecClose;
  p.url_delete = RecDelete;
  p.url_move = RecMove;
  p.priv_data_class = &kRecClass;
  p.flags = URL_PROTOCOL_FLAG_NETWORK;
  p.default_whitelist = "tcp,file";
  return p;
}

// The library returns an allocated array that ends with a null pointer. The array is the caller's
// to free, the protocols in it are not.
std::vector<std::string> ProtocolNames(const char* whitelist, const char* blacklist) {
  std::vector<std::string> names;
  const URLProtocol** list = ffurl_get_protocols(whitelist, blacklist);
  for (int i = 0; list && list[i]; ++i) names.push_back(list[i]->name);
  av_free(list);
  return names;
}

// The opaque pointer holds the position between calls. A non-zero output lists protocols that can
// write, zero those that can read.
bool Enumerated(const char* name, int output) {
  void* opaque = nullptr;
  bool found = false;
  while (const char* n = avio_enum_protocols(&opaque, output)) found |= !std::strcmp(n, name);
  return found;
}

bool ChildClassSeen(const AVClass* cls) {
  void* iter = nullptr;
  bool seen = false;
  while (const AVClass* c = ff_urlcontext_child_class_iterate(&iter)) seen |= c == cls;
  return seen;
}

// Turns "no protocol" into a printable word, so that results can go straight to strcmp, which must
// not get a null pointer.
const char* ProtocolOf(const char* url) {
  const char* name = avio_find_protocol_name(url);
  return name ? name : "(none)";
}

void LookupsSeeRegisteredProtocol() {
  static const URLProtocol proto = MakeProtocol("changestest");
  // The scheme must be unknown beforehand, or the lookups below would prove nothing about the
  // registration.
  CHILD_CHECK(!avio_find_protocol_name("changestest://x/a.ts"));
  CHILD_CHECK(ffurl_register_protocol(&proto) == 0);

  struct Case {
    const char* url;
    const char* protocol;
  };
  const Case cases[] = {
      {"changestest://0x1234/live/radio.m3u8", "changestest"},
      {"changestest:x", "changestest"},
      {"udp://127.0.0.1:1234", "udp"},
      {"/var/hls/radio.m3u8", "file"},
      {"nosuchscheme://x", "(none)"},
  };
  for (const Case& c : cases) CHILD_CHECK(!std::strcmp(ProtocolOf(c.url), c.protocol));

  CHILD_CHECK(avio_protocol_get_class("changestest") == &kRecClass);
  CHILD_CHECK(avio_protocol_get_class("nosuchscheme") == nullptr);
  CHILD_CHECK(Enumerated("changestest", 1) && Enumerated("changestest", 0));
  CHILD_CHECK(ChildClassSeen(&kRecClass));

  std::vector<std::string> all = ProtocolNames(nullptr, nullptr);
  CHILD_CHECK(!all.empty() && all.back() == "changestest");  // after the built-in ones
  // The whitelist names changestest first, yet file comes first in the result: the order is that
  // of the protocol table, not of the list.
  CHILD_CHECK(
      (ProtocolNames("changestest,file", nullptr) == std::vector<std::string>{"file", "changestest"}));
  for (const std::string& n : ProtocolNames(nullptr, "changestest")) CHILD_CHECK(n != "changestest");

  // Opens, deletes and moves by URL reach the protocol.
  calls.clear();
  AVIOContext* pb = nullptr;
  CHILD_CHECK(avio_open(&pb, "changestest://0x1/live/a.ts", AVIO_FLAG_WRITE) == 0);
  if (pb) {
    // The five bytes wait in the context's buffer until avio_closep flushes them, which is why the
    // record shows a single "write 5" directly before "close".
    avio_write(pb, reinterpret_cast<const unsigned char*>("hello"), 5);
    avio_closep(&pb);
  }
  CHILD_CHECK(ffurl_delete("changestest://0x1/live/a.ts") == AVERROR(ENOENT));
  CHILD_CHECK(ffurl_move("changestest://0x1/a.tmp", "changestest://0x1/a") == 0);
  // Comparing the whole record also catches extra calls and a wrong order, not just missing ones.
  CHILD_CHECK(calls ==
              "open changestest://0x1/live/a.ts\nwrite 5\nclose\n"
              "delete changestest://0x1/live/a.ts\n"
              "move changestest://0x1/a.tmp changestest://0x1/a\n");
  if (childFailures) std::fprintf(stderr, "calls:\n%s", calls.c_str());
}

// Eleven protocols are prepared for ten slots. The last one must be refused with an error and
// leave the first ten reachable.
void TenSlotsThenRefused() {
  static char names[11][16];
  static URLProtocol protos[11];
  for (int i = 0; i < 11; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "slot%d", i);
    protos[i] = MakeProtocol(names[i]);
  }
  for (int i = 0; i < 10; ++i) CHILD_CHECK(ffurl_register_protocol(&protos[i]) == 0);
  CHILD_CHECK(ffurl_register_protocol(&protos[10]) == AVERROR_BUFFER_TOO_SMALL);
  CHILD_CHECK(!std::strcmp(ProtocolOf("slot0://x"), "slot0"));
  CHILD_CHECK(!std::strcmp(ProtocolOf("slot9://x"), "slot9"));
  // slot1 is registered, so this also shows that a lookup compares whole names: a prefix match
  // would take slot10 for slot1.
  CHILD_CHECK(!std::strcmp(ProtocolOf("slot10://x"), "(none)"));
  CHILD_CHECK(!std::strcmp(ProtocolOf("nosuchscheme://x"), "(none)"));
}

// Twice as many protocols as slots are registered from four threads, so that they compete for the
// last free slots as well.
void ConcurrentRegistrationsTakeDistinctSlots() {
  static char names[20][16];
  static URLProtocol protos[20];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "race%d", i);
    protos[i] = MakeProtocol(names[i]);
  }
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on, five protocols each, so none is registered
      // twice.
      for (int i = t; i < 20; i += 4) {
        int ret = ffurl_register_protocol(&protos[i]);
        (ret == 0 ? accepted : refused)++;
      }
    });
  for (std::thread& t : threads) t.join();
  CHILD_CHECK(accepted == 10 && refused == 10);
  // Which ten win depends on scheduling, so only their number is checked. If two threads were
  // given the same slot, one protocol would overwrite the other and fewer than ten would be found,
  // although ten calls reported success.
  int found = 0;
  for (int i = 0; i < 20; ++i)
    found += !std::strcmp(ProtocolOf((std::string(names[i]) + "://x").c_str()), names[i]);
  CHILD_CHECK(found == 10);
}

TEST(FfmpegRegisterProtocol, LookupsSeeRegisteredProtocol) { EXPECT_IN_CHILD(LookupsSeeRegisteredProtocol); }
TEST(FfmpegRegisterProtocol, TenSlotsThenRefused) { EXPECT_IN_CHILD(TenSlotsThenRefused); }
TEST(FfmpegRegisterProtocol, ConcurrentRegistrationsTakeDistinctSlots) {
  EXPECT_IN_CHILD(ConcurrentRegistrationsTakeDistinctSlots);
}

// Membership of an IPv4 group on any interface, from /proc/net/igmp (groups
// are printed as the address in host byte order, hexadecimal). -1: unknown.
int GroupJoined(const char* hexGroup) {
  std::ifstream igmp("/proc/net/igmp");
  if (!igmp) return -1;
  std::string line;
  while (std::getline(igmp, line))
    if (line.find(hexGroup) != std::string::npos) return 1;
  return 0;
}

TEST(FfmpegUdpMcastjoin, SenderJoinsGroupOnlyWhenAsked) {
  // 239.255.71.5, as /proc/net/igmp prints it.
  const char* kGroup = "0547FFEF";
  if (GroupJoined(kGroup) < 0) PREREQUISITE_MISSING() << "no /proc/net/igmp";
  // The group must not be joined before the test, or a membership held elsewhere would pass for
  // the sender's own.
  ASSERT_EQ(GroupJoined(kGroup), 0);
  struct Case {
    const char* url;
    const char* option;  // "mcastjoin" AVOption value, or nullptr
    int joined;
  };
  // Joining can be asked for with mcastjoin=1, with the bare word, or with the option passed at
  // open. Both mcastjoin=0 and leaving it out mean no join.
  const Case cases[] = {
      {"udp://239.255.71.5:5004?mcastjoin=1&localaddr=127.0.0.1&ttl=1", nullptr, 1},
      {"udp://239.255.71.5:5004?mcastjoin&localaddr=127.0.0.1", nullptr, 1},
      {"udp://239.255.71.5:5004?localaddr=127.0.0.1", "1", 1},
      {"udp://239.255.71.5:5004?mcastjoin=0&localaddr=127.0.0.1", nullptr, 0},
      {"udp://239.255.71.5:5004?localaddr=127.0.0.1", nullptr, 0},
      {"udp://127.0.0.1:5004?mcastjoin=1", nullptr, 0},  // unicast: nothing to join
  };
  for (const Case& c : cases) {
    AVDictionary* options = nullptr;
    if (c.option) av_dict_set(&options, "mcastjoin", c.option, 0);
    AVIOContext* pb = nullptr;
    int ret = avio_open2(&pb, c.url, AVIO_FLAG_WRITE, nullptr, &options);
    // Freed before the ASSERT, which returns from the test when it fails. The open leaves entries
    // it did not use in the dictionary, so it is still ours to release.
    av_dict_free(&options);
    ASSERT_EQ(ret, 0) << c.url;
    EXPECT_EQ(GroupJoined(kGroup), c.joined) << c.url;
    // Sending has to work whether or not the group was joined. The flush forces the byte out now,
    // so that a send error is already in pb->error when it is read.
    avio_write(pb, reinterpret_cast<const unsigned char*>("x"), 1);
    avio_flush(pb);
    EXPECT_EQ(pb->error, 0) << c.url;
    avio_closep(&pb);
    EXPECT_EQ(GroupJoined(kGroup), 0) << c.url << ": the group is left on close";
  }
}

// The rtp protocol takes the port after the RTP socket's for RTCP; when that
// one is taken it tries another pair, and used to leave the first RTP socket
// open each time (a socket lost on retried connects).
TEST(FfmpegRtpPortRetry, APairTriedInVainLeavesNoSocket) {
  const uint16_t pair = FreeUdpPortPair();
  ASSERT_NE(pair, 0);
  // This socket occupies the port after the RTP port, so the first pair fails at its second half,
  // when the RTP socket is already open.
  const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(pair + 1));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // Counted after the blocking socket is open, so that it belongs to the baseline.
  const int before = OpenSockets();
  const std::string url =
      "rtp://127.0.0.1:" + std::to_string(FreeUdpPortPair()) + "?localrtpport=" + std::to_string(pair);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0) << url;
  // One socket for RTP and one for RTCP make two; a third would be the RTP socket of the pair that
  // was given up.
  EXPECT_EQ(OpenSockets(), before + 2) << "the pair that was opened, and nothing more";
  avio_closep(&pb);
  EXPECT_EQ(OpenSockets(), before);
  close(taken);
}

}  // namespace
