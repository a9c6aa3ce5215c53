// The fecrtp protocol on its own, fed with RTP packets the test makes: which
// packets each FEC packet covers and when it leaves, the mask and header
// layouts, and the refusals of bad parameters and packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/AvHandles.h"
#include "support/ApiStream.h"
#include "support/FecPackets.h"
#include "support/LogCapture.h"
#include "support/UdpReceiver.h"

extern "C" {
#include "libavformat/url.h"
}

namespace {

// The tests open a protocol through FFmpeg's URL layer, write RTP packets built by RtpPacket, and
// judge the FEC datagrams that reach a loopback receiver. FecrtpOutput holds both ends; its Sent
// closes the sender before it collects the datagrams, so it has to follow the last write. The
// schedule test checks which packets each FEC packet covers, then rebuilds each covered packet and
// compares it byte for byte with the one written. The refusal tests use the same class to check
// error codes, log lines and that nothing was sent. The prompeg test only opens and closes its
// URLs.
constexpr uint16_t kFirstSn = 65530;  // the sequence numbers wrap within every run

// Builds a 12-byte RTP header (version 2, payload type 96, big-endian sequence number, timestamp,
// SSRC) and a payload. The timestamp also follows sn, so a recovery that gets it wrong shows: sn
// 65530 is FF FA and gives the timestamp 00 00 FF FA.
std::vector<uint8_t> RtpPacket(uint16_t sn, size_t payload) {
  std::vector<uint8_t> p{0x80,
                         96,
                         static_cast<uint8_t>(sn >> 8),
                         static_cast<uint8_t>(sn),
                         0,
                         0,
                         static_cast<uint8_t>(sn >> 4),
                         static_cast<uint8_t>(sn),
                         0x11,
                         0x22,
                         0x33,
                         0x44};
  // At the same offset, neighbouring packets differ by 7. The first payload byte is 214 for sn
  // 65530 and 221 for 65531, so a rebuild from the wrong packets can't match.
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(sn * 7 + i));
  return p;
}

// One fecrtp output to a receiver at the URL's port + 2.
class FecrtpOutput {
 public:
  // With urlPort 0 it picks a free port and starts a receiver. With a port given there is no
  // receiver, so such an object must not be asked for Sent.
  explicit FecrtpOutput(const std::string& options, uint16_t urlPort = 0) {
    Api();
    port_ = urlPort ? urlPort : FreeUdpPortPair();
    // The receiver exists before the protocol is opened, because a datagram sent to a port nobody
    // listens on is lost.
    if (!urlPort) receiver_ = std::make_unique<UdpReceiver>("127.0.0.1", static_cast<uint16_t>(port_ + 2));
    AvDict opts;
    av_dict_parse_string(opts.Address(), options.c_str(), "=", ":", 0);
    const std::string url = "fecrtp://127.0.0.1:" + std::to_string(port_);
    // The result is kept for the test to check, as an ASSERT can't be used in a constructor. After
    // a failed open the handle stays null and Write returns -1.
    openResult = ffurl_open_whitelist(&h_, url.c_str(), AVIO_FLAG_WRITE | 0x400, nullptr, opts.Address(),
                                      nullptr, nullptr, nullptr);
  }
  ~FecrtpOutput() { ffurl_closep(&h_); }

  int Write(const std::vector<uint8_t>& packet) {
    return h_ ? ffurl_write(h_, packet.data(), static_cast<int>(packet.size())) : -1;
  }
  // Closing first means no further datagram can leave while the receiver is stopped and read. The
  // close also clears the handle, so later writes return -1 and the destructor has nothing left to
  // close.
  std::vector<Datagram> Sent() {
    ffurl_closep(&h_);
    receiver_->Stop();
    return receiver_->Datagrams();
  }
  int openResult = 0;

 private:
  uint16_t port_ = 0;
  URLContext* h_ = nullptr;
  std::unique_ptr<UdpReceiver> receiver_;
};

// One run of the protocol. The number of lists in covered is also the exact number of FEC packets
// expected, so an extra or missing one fails.
struct ScheduleCase {
  const char* name;
  const char* options;
  int packets;
  Layout layout;
  size_t header;  // FEC header bytes before the payload
  // Per FEC packet: the offset of its first covered packet from the first
  // packet written and the offsets it covers relative to that one.
  std::vector<std::vector<int>> covered;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.name; }

// Groups still waiting when the writing ends don't appear. With span 4, every 2 and delay 1, eight
// packets give {0..3} and {2..5} but not {4..7}. Two 4 by 4 matrices give only the columns of the
// first. Rotation leaves out one packet of its group each time, so with span 2 each FEC packet
// covers a single packet, and {2} is sent although its group never fills.
const std::vector<ScheduleCase>& ScheduleCases() {
  static const std::vector<ScheduleCase> cases = {
      {"SpanTwoEveryOne", "kind=parityfec:span=2:every=1", 4, Layout::kParity, 24, {{0, 1}, {1, 2}, {2, 3}}},
      {"SpanTwentyAfterTwenty",
       "kind=parityfec:span=20:every=20",
       40,
       Layout::kParity,
       24,
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
        {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}}},
      {"SimpleWithDelay",
       "kind=parityfec:span=4:every=2:delay=1",
       8,
       Layout::kParity,
       24,
       {{0, 1, 2, 3}, {2, 3, 4, 5}}},
      {"RotateFour",
       "kind=parityfec:algorithm=rotate:span=4",
       8,
       Layout::kParity,
       24,
       {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {4, 5, 6}, {4, 5, 7}, {4, 6, 7}, {5, 6, 7}}},
      {"RotateTwoSendsEveryPacketAgain",
       "kind=ulpfec:algorithm=rotate:span=2",
       3,
       Layout::kUlp,
       26,
       {{0}, {1}, {2}}},
      {"ColumnsOfTheLastMatrix",
       "kind=parityfec:algorithm=1d:col=4:row=4",
       32,
       Layout::kParity,
       24,
       {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15}}},
      {"UlpShortMaskUpTo16",
       "kind=ulpfec:span=16:every=16",
       16,
       Layout::kUlp,
       26,
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
      {"UlpLongMaskFrom17",
       "kind=ulpfec:span=17:every=17",
       17,
       Layout::kUlp,
       30,
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
      {"UlpMatrixWiderThan24",
       "kind=ulpfec:algorithm=1d:col=5:row=5",
       50,
       Layout::kUlp,
       30,
       {{0, 5, 10, 15, 20}, {1, 6, 11, 16, 21}, {2, 7, 12, 17, 22}, {3, 8, 13, 18, 23}, {4, 9, 14, 19, 24}}},
  };
  return cases;
}

class FecrtpSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(FecrtpSchedule, CoversAndRebuildsThePackets) {
  const ScheduleCase& c = GetParam();
  FecrtpOutput out(c.options);
  ASSERT_EQ(out.openResult, 0);
  // Every packet written, by sequence number; the expected lengths and the recovery both read from
  // it.
  std::map<uint16_t, std::vector<uint8_t>> media;
  for (int i = 0; i < c.packets; ++i) {
    // The cast wraps the number as RTP does: packet 5 has 65535 and packet 6 has 0.
    const auto sn = static_cast<uint16_t>(kFirstSn + i);
    // Lengths differ: the FEC packet takes the longest, the recovery the rest.
    media[sn] = RtpPacket(sn, 40 + static_cast<size_t>(i % 3) * 25);
    ASSERT_EQ(out.Write(media[sn]), static_cast<int>(media[sn].size())) << "packet " << i;
  }
  const std::vector<Datagram> sent = out.Sent();
  // Has to be an ASSERT, because the loop below uses the index of a sent packet to read c.covered.
  ASSERT_EQ(sent.size(), c.covered.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE("FEC packet " + std::to_string(k));
    const std::vector<uint8_t>& f = sent[k].bytes;
    // The mask drops the marker bit, which shares this byte with the payload type.
    EXPECT_EQ(f[1] & 0x7F, 98);
    // Opened bit-exact, the FEC sequence starts at 1.
    EXPECT_EQ(Rb16(f, 2), k + 1);
    const FecView v = Parse(c.layout, f);
    EXPECT_EQ(v.header, c.header);
    std::vector<uint16_t> expected;
    size_t longest = 0;
    for (int offset : c.covered[k]) {
      // Offsets count from the first packet written, for every FEC packet: {2, 3, 4, 5} stands for
      // the sequence numbers 65532 to 65535.
      expected.push_back(static_cast<uint16_t>(kFirstSn + offset));
      longest = std::max(longest, media[expected.back()].size());
    }
    EXPECT_EQ(v.covered, expected);
    // An FEC packet carries the longest covered packet without its 12-byte RTP header. For
    // payloads of 40 and 65 bytes the longest packet is 77, so a 24-byte header gives 24 + 77 - 12
    // = 89.
    EXPECT_EQ(f.size(), c.header + longest - 12);
    // Each covered packet takes its turn as the lost one, so a mistake in any single position of
    // the mask or the payload is found.
    for (uint16_t lost : v.covered) EXPECT_EQ(Recover(v, media, lost), media[lost]) << "packet " << lost;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FecrtpSchedule, ::testing::ValuesIn(ScheduleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FecrtpRefusals, BadParametersAndPackets) {
  struct Case {
    const char* name;
    const char* options;
    size_t payload;   // of the first packet; its length less 12 when below 0
    size_t length;    // the whole first packet, 0: the header and payload
    int result;       // of the first write
    const char* log;  // the error it logs, if any
  };
  // The lengths sit one byte past the limits: 11 is one short of an RTP header, and 1461 + 12 =
  // 1473 is one above the datagram size. A 5 by 5 matrix needs 25 mask bits, one more than
  // parityfec has.
  const Case cases[] = {
      {"ShorterThanAnRtpHeader", "kind=parityfec", 0, 11, AVERROR_INVALIDDATA, "Invalid RTP packet size"},
      {"SpanNotAMultiple", "kind=parityfec:span=3:every=2", 20, 0, AVERROR_INVALIDDATA,
       "'span' must be a multiple of 'every'"},
      {"ParityMaskOf25Bits", "kind=parityfec:algorithm=1d:col=5:row=5", 20, 0, AVERROR_INVALIDDATA,
       "Invalid FEC parameters: maximum mask is 24 bits"},
      // The URL layer itself refuses a packet above the UDP output's 1472 bytes.
      {"LongerThanTheDatagram", "kind=ulpfec", 1461, 0, AVERROR(EIO), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(2);
    FecrtpOutput out(c.options);
    // Opening succeeds even with a bad span or matrix; the error comes only from the first write.
    ASSERT_EQ(out.openResult, 0);
    std::vector<uint8_t> packet = RtpPacket(1, c.payload);
    if (c.length) packet.resize(c.length);
    EXPECT_EQ(out.Write(packet), c.result);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
    // A refused packet must not leave an FEC packet behind, not even one sent on close.
    EXPECT_TRUE(out.Sent().empty());
  }
}

TEST(FecrtpRefusals, BasePortLeavesNoRoomForTheFecPort) {
  LogCapture log(2);
  // The FEC port is the base port plus 2, and 65534 + 2 = 65536 is no valid port. 65533 is the
  // highest base that leaves room for it.
  FecrtpOutput out("kind=ulpfec", 65534);
  EXPECT_EQ(out.openResult, AVERROR(EINVAL));
  EXPECT_TRUE(log.Contains("Invalid RTP base port 65534"));
}

// The media library's prompeg protocol as changed: narrow matrices and only1d.
TEST(PrompegOpen, MatrixLimits) {
  struct Case {
    const char* options;
    int result;
  };
  // The accepted matrices all have 20 cells, down to a width of 1 with only1d set. The refused one
  // has 20 * 6 = 120.
  const Case cases[] = {
      {"l=1:d=20:only1d=1", 0},
      {"l=2:d=10:only1d=0", 0},
      {"l=4:d=5:only1d=0", 0},
      {"l=20:d=6:only1d=1", AVERROR(EINVAL)},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    AvDict opts;
    av_dict_parse_string(opts.Address(), c.options, "=", ":", 0);
    URLContext* h = nullptr;
    const std::string url = "prompeg://127.0.0.1:" + std::to_string(FreeUdpPortPair());
    EXPECT_EQ(ffurl_open_whitelist(&h, url.c_str(), AVIO_FLAG_WRITE, nullptr, opts.Address(), nullptr,
                                   nullptr, nullptr),
              c.result);
    // Opening takes the options it recognises out of the dictionary, so a leftover entry would be
    // one the protocol doesn't declare. This holds for the refused matrix too.
    EXPECT_EQ(opts.Count(), 0) << "every option is known";
    ffurl_closep(&h);
  }
}

}  // namespace
