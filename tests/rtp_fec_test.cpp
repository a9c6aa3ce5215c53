// FEC of RTP streams, as a receiver that lost packets uses it: the stream goes
// to sockets on loopback, and for every FEC packet the test drops one of the
// media packets it covers, rebuilds it from the FEC packet and the others (RFC
// 2733, RFC 5109 and SMPTE 2022-1 layouts) and compares the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ApiStream.h"
#include "support/FecPackets.h"
#include "support/NetNamespace.h"
#include "support/Prerequisite.h"
#include "support/UdpReceiver.h"

namespace {

// Receivers at the RTP port and at + 2 and + 4, where the FEC streams go.
struct FecReceivers {
  FecReceivers() {
    for (int attempt = 0; attempt < 50 && !media; ++attempt) {
      const uint16_t port = FreeUdpPortPair();
      if (port == 0) continue;
      auto m = std::make_unique<UdpReceiver>("127.0.0.1", port);
      auto c = std::make_unique<UdpReceiver>("127.0.0.1", static_cast<uint16_t>(port + 2));
      auto r = std::make_unique<UdpReceiver>("127.0.0.1", static_cast<uint16_t>(port + 4));
      if (m->Ok() && c->Ok() && r->Ok() && c->Port() == port + 2 && r->Port() == port + 4) {
        media = std::move(m);
        first = std::move(c);
        second = std::move(r);
      }
    }
  }
  void Stop() {
    media->Stop();
    first->Stop();
    second->Stop();
  }
  std::unique_ptr<UdpReceiver> media, first, second;
};

struct FecCase {
  const char* name;
  int protocol;
  int kind;
  int fecKind;
  int fecLevel;
  int rows, columns;
  int payloadSize;
  Layout layout;
  int fecType;             // payload type of the FEC packets
  size_t coveredEach;      // media packets per FEC packet
  size_t firstMaskSpread;  // last covered minus first covered sequence number, plus one
  bool secondStream;       // FEC packets at the port + 4 (prompeg rows)
};

void PrintTo(const FecCase& c, std::ostream* out) { *out << c.name; }

const FecCase kCases[] = {
    {"ParityEveryPacketTwice", PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_100REC3, 4, 4, 400,
     Layout::kParity, 98, 2, 2, false},
    {"ParityThirds", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_33, 4, 4, 564,
     Layout::kParity, 98, 3, 3, false},
    {"ParityRotate", PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_PARITY, FEC_LEVEL_100REC4, 4, 4, 0,
     Layout::kParity, 98, 3, 3, false},
    {"UlpLongMask", PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_ULP, FEC_LEVEL_5, 4, 4, 300, Layout::kUlp, 98, 20, 20,
     false},
    {"UlpShortMask", PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_ULP, FEC_LEVEL_10, 4, 4, 300, Layout::kUlp, 98, 10,
     10, false},
    {"UlpColumns", PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_1D, 4, 3, 0, Layout::kUlp, 98, 4, 10,
     false},
    {"PrompegColumnsAndRows", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 5, 4, 564,
     Layout::kPrompeg, 96, 5, 17, true},
    {"PrompegNarrowMatrixColumnsOnly", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 10,
     2, 564, Layout::kPrompeg, 96, 10, 19, false},
    {"PrompegOnly1d", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PROMPEG, FEC_LEVEL_1D, 4, 5, 188,
     Layout::kPrompeg, 96, 4, 16, false},
    // The largest payload sizes set-up takes: their FEC packets fill a 1472-byte datagram
    // (one more gave "Failed to send FEC" on the first packet).
    {"ParityAtTheLargestPayload", PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_PARITY, FEC_LEVEL_50, 4, 4, 1463,
     Layout::kParity, 98, 2, 2, false},
    {"UlpAtTheLargestPayload", PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_50, 4, 4, 1459,
     Layout::kUlp, 98, 2, 2, false},
    {"UlpLongMaskAtTheLargestPayload", PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_5, 4, 4, 1455,
     Layout::kUlp, 98, 20, 20, false},
};

class RtpFecRecovery : public ::testing::TestWithParam<FecCase> {};

TEST_P(RtpFecRecovery, EveryFecPacketRebuildsALostPacket) {
  const FecCase& c = GetParam();
  FecReceivers rx;
  ASSERT_TRUE(rx.media) << "no free ports";
  {
    ApiStream s(c.protocol, "Fec");
    ASSERT_TRUE(s.SetEncoder(c.kind));
    StreamSettings settings =
        LoopbackSettings(rx.media->Port(), RATE_48K, c.kind == ENCODER_S16BE ? 0 : 192000);
    settings.payloadSize = c.payloadSize;
    settings.fecKind = c.fecKind;
    settings.fecLevel = c.fecLevel;
    settings.fecRows = c.rows;
    settings.fecColumns = c.columns;
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    ASSERT_TRUE(s.Connect()) << s.Status();
    const StereoTone tone(48000, 48000);
    ASSERT_EQ(PushTone(s, tone, 48000, 960, false), 0) << s.Status();
    s.Close();
  }
  rx.Stop();

  std::map<uint16_t, std::vector<uint8_t>> media;
  for (const Datagram& d : rx.media->Datagrams()) media[Rb16(d.bytes, 2)] = d.bytes;
  ASSERT_GE(media.size(), 30u);

  std::vector<Datagram> fec = rx.first->Datagrams();
  const std::vector<Datagram> rows = rx.second->Datagrams();
  EXPECT_EQ(!rows.empty(), c.secondStream) << rows.size() << " packets at the port + 4";
  fec.insert(fec.end(), rows.begin(), rows.end());
  ASSERT_GE(fec.size(), 2u);

  size_t rebuilt = 0;
  bool firstOfStream = true;
  for (const Datagram& d : fec) {
    ASSERT_GE(d.bytes.size(), 28u);
    EXPECT_EQ(d.bytes[0] >> 6, 2);
    EXPECT_EQ(d.bytes[1] & 0x7F, c.fecType);
    const FecView v = Parse(c.layout, d.bytes);
    const bool row = c.layout == Layout::kPrompeg && d.bytes[24] == 0x40;
    ASSERT_FALSE(v.covered.empty());
    if (!row) {
      EXPECT_EQ(v.covered.size(), c.coveredEach);
      if (firstOfStream) {
        EXPECT_EQ(static_cast<uint16_t>(v.covered.back() - v.covered.front() + 1), c.firstMaskSpread);
      }
      firstOfStream = false;
    } else {
      EXPECT_EQ(v.covered.size(), static_cast<size_t>(c.columns));
    }
    // Lose each covered packet in turn.
    for (uint16_t lost : v.covered) {
      auto it = media.find(lost);
      if (it == media.end()) continue;
      const std::vector<uint8_t> got = Recover(v, media, lost);
      if (got.empty()) continue;
      EXPECT_EQ(got, it->second) << "packet " << lost;
      ++rebuilt;
    }
  }
  EXPECT_GE(rebuilt, fec.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpFecRecovery, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rtp protocol hands its time-to-live and local address to the FEC
// protocol, whose datagrams then leave like the media ones.
TEST(RtpFecNetwork, FecPacketsLeaveWithTheStreamsTtlAndLocalAddress) {
  NetNamespace ns;
  if (!ns.Error().empty()) PREREQUISITE_MISSING() << ns.Error();
  Api();
  struct Case {
    int protocol;
    int fecKind;
    int fecLevel;
    const char* host;
    int ttl;              // on the wire, multicast only
    const char* address;  // local address setting, and the senders' address
  };
  const Case cases[] = {
      {PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_50, "239.255.44.1", 9, nullptr},
      {PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, "239.255.44.2", 11, nullptr},
      {PROTOCOL_RTP, FEC_KIND_PARITY, FEC_LEVEL_20, "127.0.0.1", -1, "127.0.0.5"},
  };
  const bool entered = ns.RunInside([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      const uint16_t port = FreeUdpPortPair();
      ASSERT_NE(port, 0);
      UdpReceiver media(c.host, port), fec(c.host, static_cast<uint16_t>(port + 2));
      ASSERT_TRUE(media.Ok() && fec.Ok());
      {
        ApiStream s(c.protocol, "Net");
        ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
        StreamSettings settings = LoopbackSettings(port);
        settings.host = c.host;
        settings.ttl = c.ttl > 0 ? c.ttl : 0;
        settings.localAddress = c.address;
        settings.payloadSize = 564;
        settings.fecKind = c.fecKind;
        settings.fecLevel = c.fecLevel;
        settings.fecRows = 4;
        settings.fecColumns = 4;
        ASSERT_TRUE(s.Apply(settings)) << s.Status();
        ASSERT_TRUE(s.Connect()) << s.Status();
        const StereoTone tone(48000, 48000);
        ASSERT_EQ(PushTone(s, tone, 48000, 960, false), 0) << s.Status();
        s.Close();
      }
      media.Stop();
      fec.Stop();
      const auto sent = fec.Datagrams();
      ASSERT_FALSE(sent.empty());
      ASSERT_FALSE(media.Datagrams().empty());
      for (const Datagram& d : sent) {
        if (c.ttl > 0) {
          EXPECT_EQ(d.ttl, c.ttl);
        }
        if (c.address) {
          EXPECT_EQ(d.from, c.address);
        }
      }
      if (c.address) {
        EXPECT_EQ(media.Datagrams().front().from, c.address);
      }
    }
  });
  ASSERT_TRUE(entered) << "could not enter the namespace";
}

}  // namespace
