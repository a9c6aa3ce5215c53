// FEC packets as a receiver reads them: the packets one FEC packet protects
// (RFC 2733 parity, RFC 5109 ULP and SMPTE 2022-1 layouts), and a lost media
// packet rebuilt from it and the others.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

inline uint16_t Rb16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t Rb32(const std::vector<uint8_t>& b, size_t at) {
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
  uint32_t ssrc = 0;    // of the first covered packet; SMPTE 2022-1 leaves it 0
  uint16_t length = 0;  // payload length recovery
  std::vector<uint8_t> payload;
  size_t header = 0;
};

inline FecView Parse(Layout layout, const std::vector<uint8_t>& f) {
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
  if (layout != Layout::kPrompeg) v.ssrc = Rb32(f, 8);
  v.payload.assign(f.begin() + static_cast<long>(v.header), f.end());
  return v;
}

// Rebuilds packet `lost` from the FEC packet and the other covered packets;
// empty when one of those is missing too.
inline std::vector<uint8_t> Recover(FecView v, const std::map<uint16_t, std::vector<uint8_t>>& media,
                                    uint16_t lost) {
  uint32_t ssrc = v.ssrc;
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
