// What a stream's encoder and protocol accept, answered from its encoder-kind
// row and its class's capability word.
#include <array>

#include "core/NameTables.h"
#include "core/Streamer.h"
#include "log/Log.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kDefaultPreferredRate = 44100;
constexpr int kDefaultMinBitrate = 8000;
constexpr int kDefaultMaxBitrate = 576000;
constexpr unsigned kLowestMinBitrate = 1000;
constexpr int kRateIndexCount = 10;

// Capability record bytes that copy one bit of the capability word.
struct WordByte {
  int byte;
  uint64_t bit;
};
constexpr std::array<WordByte, 21> kWordBytes = {{
    {0, CAP_COMPLETE},       {3, CAP_HOST},          {4, CAP_PORT},      {5, CAP_MOUNT},
    {6, CAP_USER},           {7, CAP_PASSWORD},      {9, CAP_RECORD9},   {10, CAP_RECORD10},
    {11, CAP_RECORD11},      {12, CAP_RECORD12},     {13, CAP_RECORD13}, {14, CAP_SEGMENTS},
    {15, CAP_PAYLOAD_TYPE},  {16, CAP_PAYLOAD_SIZE}, {17, CAP_TTL},      {18, CAP_SDP},
    {19, CAP_LOCAL_ADDRESS}, {20, CAP_SFTP_KEY},     {21, CAP_FEC},      {22, CAP_FEC_MATRIX},
    {23, CAP_MPEGTS},
}};

bool HasBit(int64_t mask, int index) {
  return index >= 0 && index < 64 && ((static_cast<uint64_t>(mask) >> index) & 1);
}

}  // namespace

int64_t CStreamer::GetEncoderFlags() {
  if (!selectedRow) return -1;
  int64_t flags = selectedRow->flags;
  if (frameMarkerApplies && !UsesSubProtocol()) flags |= ENCODER_FLAG_FRAME_MARKER;
  return flags;
}

std::string CStreamer::GetEncoderMime() const { return selectedRow ? selectedRow->mimeType : std::string(); }

int CStreamer::GetMinBitrate(int c, int r) const {
  if (!selectedRow || !selectedRow->MinBitrate) return kDefaultMinBitrate;
  const int value = selectedRow->MinBitrate(c, r);
  return static_cast<unsigned>(value) < kLowestMinBitrate ? static_cast<int>(kLowestMinBitrate) : value;
}

int CStreamer::GetMaxBitrate(int c, int r) const {
  if (!selectedRow || !selectedRow->MaxBitrate) return kDefaultMaxBitrate;
  return selectedRow->MaxBitrate(c, r);
}

bool CStreamer::IsPlanarInput() const {
  return codecContext && (converter || av_sample_fmt_is_planar(codecContext->sample_fmt));
}

int CStreamer::GetBestSampleRate(int c, int b) {
  const bool hasQuery = selectedRow && selectedRow->PreferredRate;
  const int preferred = hasQuery ? selectedRow->PreferredRate(c, b) : kDefaultPreferredRate;
  const int index = selectedRow ? SampleRate_ToIndex(preferred) : RATE_44K1;
  // The root mask without a row is every bit, so the preferred rate is answered below.
  const int64_t mask = GetSampleRateMask(c, b);
  if (HasBit(mask, index)) return preferred;

  // Probe one index down and one up per round; the upward probe wraps from the
  // top index to the bottom and goes on while the downward one still runs.
  int lo = index, hi = index;
  for (;;) {
    const int down = lo > 0 ? lo - 1 : 0;
    ++hi;
    bool skipUp = false;
    if (hi >= kRateIndexCount) {
      if (lo <= 1) break;
      hi = 0;
      skipUp = true;
    }
    if (!skipUp) {
      if (HasBit(mask, hi)) {
        const int up = SampleRate_FromIndex(hi);
        if (lo > 1 && HasBit(mask, down)) {
          const int below = SampleRate_FromIndex(down);
          return static_cast<double>(below) / preferred > static_cast<double>(preferred) / up ? below : up;
        }
        return up;
      }
      if (lo <= 1) {
        lo = down;
        continue;
      }
    }
    if (HasBit(mask, down)) return SampleRate_FromIndex(down);
    lo = down;
  }
  LOG_MAIN(2) << logPrefix << ": Can not find best sample rate !";
  return preferred;
}

void CStreamer::GetCapabilities(CapabilityRecord& record) {
  uint64_t word = GetCapabilityFlags();
  if (IsLosslessKind(encoderKind)) word |= CAP_LOSSLESS;
  const int64_t e = GetEncoderFlags();
  for (const WordByte& wb : kWordBytes) record.flags[wb.byte] = (word & wb.bit) != 0;
  record.flags[1] = !UsesSubProtocol();
  record.flags[2] = !(word & CAP_LOSSLESS);
  record.flags[8] = (e & ENCODER_FLAG_QUALITY) != 0;
  record.flags[24] = (e & ENCODER_FLAG_RESERVOIR) != 0;
  record.flags[25] = (e & ENCODER_FLAG_CUTOFF) != 0;
  record.flags[26] = (e & ENCODER_FLAG_FRAME_MARKER) != 0;
}
