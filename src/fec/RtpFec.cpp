#include "fec/RtpFec.h"

#include <cstdarg>
#include <cstdio>

#include "ventrix.h"

namespace {

constexpr const char* kInvalidMode = "Invalid FEC mode";
constexpr const char* kPrompegRange =
    "FEC Row (D) must be in [4-20] and Col (L) must be in [1-20] and Row*Col<=100";
constexpr const char* kMatrixRange = "FEC Row must be in [2-24] and Col must be in [2-24]";

constexpr int kTsPacket = 188;

// The FEC protocols send through a UDP socket of the media library's default
// datagram size, which refuses larger writes ("Failed to send FEC").
constexpr uint32_t kFecDatagram = 1472;
// What a FEC packet adds to the media packet it protects: a FEC header in place
// of nothing (prompeg 16 bytes, RFC 2733 parity 12, RFC 5109 ULP 10 and a level
// header of 4 bytes, or 8 with masks of more than 16 packets).
constexpr uint32_t kPrompegOverhead = 16;
constexpr uint32_t kParityOverhead = 12;
constexpr uint32_t kUlpOverhead = 14;
constexpr uint32_t kUlpLongMaskOverhead = 18;
constexpr int kUlpShortMask = 16;

const char* KindWord(int fecKind) { return fecKind == FEC_KIND_ULP ? "ulpfec" : "parityfec"; }

RtpFecChoice Refuse(const char* text) {
  RtpFecChoice c;
  c.error = text;
  return c;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

RtpFecChoice ChoosePrompeg(int fecLevel, int rows, int columns) {
  int only1d;
  if (fecLevel == FEC_LEVEL_1D)
    only1d = 1;
  else if (fecLevel == FEC_LEVEL_2D)
    only1d = 0;
  else
    return Refuse(kInvalidMode);
  if (rows < 4 || rows > 20 || columns < 1 || columns > 20 || rows * columns > 100)
    return Refuse(kPrompegRange);
  RtpFecChoice c;
  c.option = Format("prompeg=l=%u:d=%u:only1d=%d", columns, rows, only1d);
  c.maxMediaPacket = kFecDatagram - kPrompegOverhead;
  // Fewer than 4 columns make the protocol send column FEC only.
  c.descriptionMode = only1d == 1 || columns < 4 ? 1 : 2;
  return c;
}

RtpFecChoice ChooseFecrtp(int fecKind, int fecLevel, int rows, int columns) {
  struct Scheme {
    int span;
    int every;
  };
  // Levels 5 % to 100 % (recovery of 3) cover `span` packets `every` packets.
  static const Scheme kSchemes[] = {{20, 20}, {10, 10}, {5, 5}, {4, 4}, {3, 3}, {2, 2}, {2, 1}};
  const char* kind = KindWord(fecKind);
  RtpFecChoice c;
  int maskWidth;  // media packets one FEC packet covers at most
  if (fecLevel >= FEC_LEVEL_5 && fecLevel <= FEC_LEVEL_100REC3) {
    const Scheme& s = kSchemes[fecLevel - FEC_LEVEL_5];
    c.option = Format("fecrtp=kind=%s:span=%d:every=%d", kind, s.span, s.every);
    maskWidth = s.span;
  } else if (fecLevel == FEC_LEVEL_100REC4) {
    c.option = Format("fecrtp=kind=%s:algorithm=rotate:span=4", kind);
    maskWidth = 4;
  } else if (fecLevel == FEC_LEVEL_1D) {
    if (rows < 2 || rows > 24 || columns < 2 || columns > 24) return Refuse(kMatrixRange);
    c.option = Format("fecrtp=kind=%s:algorithm=1d:row=%d:col=%d", kind, rows, columns);
    maskWidth = rows * columns;
  } else {
    return Refuse(kInvalidMode);
  }
  c.descriptionMode = 1;
  const uint32_t overhead = fecKind != FEC_KIND_ULP     ? kParityOverhead
                            : maskWidth > kUlpShortMask ? kUlpLongMaskOverhead
                                                        : kUlpOverhead;
  c.maxMediaPacket = kFecDatagram - overhead;
  return c;
}

}  // namespace

bool UsesPrompeg(bool mpegts, int fecKind) { return mpegts && fecKind == FEC_KIND_PROMPEG; }

RtpFecChoice ChooseRtpFec(bool mpegts, int fecKind, int fecLevel, int rows, int columns) {
  if (UsesPrompeg(mpegts, fecKind)) return ChoosePrompeg(fecLevel, rows, columns);
  return ChooseFecrtp(fecKind, fecLevel, rows, columns);
}

int32_t PrompegRepairWindow(int columns, int rows, uint32_t payload, int bitrate) {
  if (bitrate == 0) return 10000;
  const uint32_t n = payload != 0 ? payload / kTsPacket : 7;
  const uint32_t bytes = static_cast<uint32_t>(columns) * static_cast<uint32_t>(rows) * n * kTsPacket;
  const uint64_t micros = uint64_t{bytes} * 8000000 / static_cast<uint32_t>(bitrate);
  return static_cast<int32_t>(static_cast<uint32_t>(micros));
}

std::string RtpFecSdpLines(const RtpFecSdp& d) {
  std::string lines;
  if (d.prompeg) {
    for (int stream = 1; stream <= d.descriptionMode && stream <= 2; ++stream) {
      lines += Format("m=application %d RTP/AVP 96\n", d.port + 2 * stream);
      lines += Format("a=rtpmap:96 1d-interleaved-parityfec/%d\n", d.clock);
      lines += Format("a=fmtp:96 L=%d; D=%d; repair-window=%d\n", d.columns, d.rows, d.repairWindow);
    }
    return lines;
  }
  lines += Format("m=application %d RTP/AVP 98\n", d.port + 2);
  lines += Format("a=rtpmap:98 %s/%d\n", KindWord(d.fecKind), d.clock);
  return lines;
}
