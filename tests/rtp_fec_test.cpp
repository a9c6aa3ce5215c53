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
#include "support/UdpReceiver.h"

namespace {

uint16_t Rb16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Rb32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

enum class Layout { kParity, kUlp, kPrompeg };

// What one FEC packet protects and the XOR it carries.
struct FecView {
  std::vector<uint16_t> covered;  // sequence numbers
  uint8_t pxcc = 0;               // padding, extension, CSRC count
  uint8_t markerType = 0;         // marker and payload type
  uint32_t timestamp = 0;
  uint16_t length = 0;  // payload length recovery
  std::vector<uint8_t> payload;
  size_t header = 0;
};

FecView Parse(Layout layout, const std::vector<uint8_t>& f) {
  FecView v;
  uint16_t base;
  switch (layout) {
    case Layout::kParity: {
      v.header = 24;
      v.pxcc = f[0] & 0x3F;
      v.markerType = (f[1] & 0x80) | (f[16] & 0x7F);
      base = Rb16(f, 12);
      v.length = Rb16(f, 14);
      v.timestamp = Rb32(f, 20);
      // Bit n, from the least significant one, stands for base + n.
      const uint32_t mask = static_cast<uint32_t>(f[17]) << 16 | f[18] << 8 | f[19];
      for (int n = 0; n < 24; ++n)
        if (mask >> n & 1) v.covered.push_back(static_cast<uint16_t>(base + n));
      break;
    }
    case Layout::kUlp: {
      const bool longMask = f[12] & 0x40;
      v.header = longMask ? 30 : 26;
      v.pxcc = f[12] & 0x3F;
      v.markerType = f[13];
      base = Rb16(f, 14);
      v.timestamp = Rb32(f, 16);
      v.length = Rb16(f, 20);
      // The first packet in the most significant bit of byte 24.
      uint64_t mask = static_cast<uint64_t>(Rb16(f, 24)) << 32;
      if (longMask) mask |= Rb32(f, 26);
      for (int n = 0; n < (longMask ? 48 : 16); ++n)
        if (mask >> (47 - n) & 1) v.covered.push_back(static_cast<uint16_t>(base + n));
      EXPECT_EQ(Rb16(f, 22), f.size() - v.header) << "protection length";
      break;
    }
    case Layout::kPrompeg: {
      v.header = 28;
      v.pxcc = f[0] & 0x3F;
      v.markerType = (f[1] & 0x80) | (f[16] & 0x7F);
      base = Rb16(f, 12);
      v.length = Rb16(f, 14);
      v.timestamp = Rb32(f, 20);
      for (int k = 0; k < f[26]; ++k) v.covered.push_back(static_cast<uint16_t>(base + k * f[25]));
      break;
    }
  }
  v.payload.assign(f.begin() + static_cast<long>(v.header), f.end());
  return v;
}

// Rebuilds packet `lost` from the FEC packet and the other covered packets;
// empty when one of those is missing too.
std::vector<uint8_t> Recover(FecView v, const std::map<uint16_t, std::vector<uint8_t>>& media,
                             uint16_t lost) {
  uint32_t ssrc = 0;
  for (uint16_t sn : v.covered) {
    if (sn == lost) continue;
    auto it = media.find(sn);
    if (it == media.end()) return {};
    const std::vector<uint8_t>& p = it->second;
    v.pxcc ^= p[0] & 0x3F;
    v.markerType ^= p[1];
    v.timestamp ^= Rb32(p, 4);
    v.length ^= static_cast<uint16_t>(p.size() - 12);
    ssrc = Rb32(p, 8);
    for (size_t i = 12; i < p.size() && i - 12 < v.payload.size(); ++i) v.payload[i - 12] ^= p[i];
  }
  if (v.length > v.payload.size()) return {};
  std::vector<uint8_t> out{static_cast<uint8_t>(0x80 | (v.pxcc & 0x3F)),
                           v.markerType,
                           static_cast<uint8_t>(lost >> 8),
                           static_cast<uint8_t>(lost),
                           static_cast<uint8_t>(v.timestamp >> 24),
                           static_cast<uint8_t>(v.timestamp >> 16),
                           static_cast<uint8_t>(v.timestamp >> 8),
                           static_cast<uint8_t>(v.timestamp),
                           static_cast<uint8_t>(ssrc >> 24),
                           static_cast<uint8_t>(ssrc >> 16),
                           static_cast<uint8_t>(ssrc >> 8),
                           static_cast<uint8_t>(ssrc)};
  out.insert(out.end(), v.payload.begin(), v.payload.begin() + v.length);
  return out;
}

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

}  // namespace
