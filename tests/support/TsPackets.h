// Reads an MPEG transport stream the way a receiver's demultiplexer does, for
// checks that ffmpeg does not make: the PES header flags, the program clock
// against the presentation times, the bytes a PES carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TsPes {
  int pid;
  int streamId;
  int flags;            // first flags byte of the PES header (0x84 with data alignment)
  int64_t pts;          // 90 kHz, -1 without
  int64_t lastPcr;      // 90 kHz base of the last PCR before this PES, -1 before any
  std::string payload;  // the bytes after the PES header, over all its TS packets
};

struct TsScan {
  size_t packets = 0;
  bool synced = true;  // every 188-byte packet starts with 0x47
  std::vector<TsPes> pes;
  std::vector<int64_t> pcrs;  // 90 kHz base
};

inline TsScan ScanTransportStream(const std::string& bytes) {
  TsScan scan;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t lastPcr = -1;
  std::map<int, size_t> reading;  // pid -> its PES that later packets continue
  for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const uint8_t* p = b + at;
    ++scan.packets;
    if (p[0] != 0x47) {
      scan.synced = false;
      break;
    }
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool unitStart = p[1] & 0x40;
    const int control = (p[3] >> 4) & 3;
    size_t payload = 4;
    if (control & 2) {
      const int length = p[4];
      if (length > 0 && (p[5] & 0x10) && length >= 7) {
        lastPcr = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) |
                  (int64_t{p[9]} << 1) | (p[10] >> 7);
        scan.pcrs.push_back(lastPcr);
      }
      payload += 1 + static_cast<size_t>(length);
    }
    if (!(control & 1) || payload >= 188) continue;
    if (!unitStart) {
      if (auto r = reading.find(pid); r != reading.end())
        scan.pes[r->second].payload.append(reinterpret_cast<const char*>(p + payload), 188 - payload);
      continue;
    }
    reading.erase(pid);
    if (payload + 14 > 188) continue;
    const uint8_t* q = p + payload;
    if (q[0] != 0 || q[1] != 0 || q[2] != 1) continue;  // a table, not a PES
    TsPes pes{pid, q[3], q[6], -1, lastPcr, {}};
    if (q[7] & 0x80)
      pes.pts = (int64_t{(q[9] >> 1) & 7} << 30) | (int64_t{q[10]} << 22) | (int64_t{q[11] >> 1} << 15) |
                (int64_t{q[12]} << 7) | (q[13] >> 1);
    if (const size_t body = payload + 9 + q[8]; body <= 188)
      pes.payload.assign(reinterpret_cast<const char*>(p + body), 188 - body);
    reading[pid] = scan.pes.size();
    scan.pes.push_back(std::move(pes));
  }
  return scan;
}
