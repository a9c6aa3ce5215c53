// Frame markers: host-placed on/off points on the sample timeline that set or
// clear one header bit of MPEG audio and ADTS frames.
#include <limits>

#include "core/Saturate.h"
#include "core/Streamer.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

constexpr uint8_t kMpegMarkerBit = 0x08;  // header byte 3, after the mode extension
constexpr uint8_t kAdtsMarkerBit = 0x04;  // header byte 3, second flag of the variable part

// Only headers without a CRC are changed: a protected frame would no longer match its CRC.
bool IsUnprotectedAdts(const uint8_t* d, int size) {
  return size >= 7 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0 && (d[1] & 0x01);
}
bool IsUnprotectedMpegAudio(const uint8_t* d, int size) {
  return size >= 4 && d[0] == 0xFF && d[1] >= 0xE0 && (d[1] & 0x01);
}

// Samples at `rate` in the encoder's time base, held at the ends of the range.
int64_t ToEncoderTime(int64_t samples, int rate, AVRational timeBase) {
  const int64_t t = av_rescale_q(samples, AVRational{1, rate}, timeBase);
  if (t != AV_NOPTS_VALUE || samples == AV_NOPTS_VALUE) return t;
  return samples < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

unsigned CStreamer::AddFrameMarker(int64_t time, bool on) {
  if (!codecContext) return 0;
  FrameMarkerRing& r = markers;
  // The host places markers on its timeline, which a discontinuity of its
  // time stamps has moved against the stream's by ptsOffset (modulo 2^64, as
  // the audio path maps the host's time stamps).
  const int64_t t = ToEncoderTime(WrappingSub(time, ptsOffset), sampleRate, codecContext->time_base);

  // A new marker replaces every pending one at or after its time.
  while (r.count > 0 && r.entries[(r.start + r.count - 1) % FrameMarkerRing::kSize].time >= t) --r.count;

  const bool before =
      r.count > 0 ? r.entries[(r.start + r.count - 1) % FrameMarkerRing::kSize].on : r.current;
  if (before == on) return r.count;

  if (r.count == FrameMarkerRing::kSize) {
    r.current = r.entries[r.start].on;
    r.start = (r.start + 1) % FrameMarkerRing::kSize;
    --r.count;
  }
  r.entries[(r.start + r.count) % FrameMarkerRing::kSize] = {t, on};
  return ++r.count;
}

void CStreamer::ApplyFrameMarker(AVPacket* pkt) {
  FrameMarkerRing& r = markers;
  if (pkt->pts != AV_NOPTS_VALUE) {
    const int64_t previous = r.lastSeen;
    r.lastSeen = pkt->pts;
    if (r.count > 0) {
      if (pkt->pts < previous) {
        // The timeline went back: every pending marker is in the past now.
        r.current = r.entries[(r.start + r.count - 1) % FrameMarkerRing::kSize].on;
        r.start = (r.start + r.count) % FrameMarkerRing::kSize;
        r.count = 0;
      } else {
        const int64_t reach = pkt->pts + pkt->duration / 2;
        while (r.count > 0 && r.entries[r.start].time <= reach) {
          r.current = r.entries[r.start].on;
          r.start = (r.start + 1) % FrameMarkerRing::kSize;
          --r.count;
        }
      }
    }
  }
  if (!frameMarkerApplies) return;

  const bool aac = IsAacKind(encoderKind);
  const uint8_t bit = aac ? kAdtsMarkerBit : kMpegMarkerBit;
  const bool want = frameMarkerEnabled && r.current;
  if (pkt->size < 4 || !pkt->data) return;
  // Nothing to change: spares the writable copy.
  if (((pkt->data[3] & bit) != 0) == want) return;

  if (av_packet_make_writable(pkt) < 0) return;
  uint8_t* d = pkt->data;
  if (aac ? !IsUnprotectedAdts(d, pkt->size) : !IsUnprotectedMpegAudio(d, pkt->size)) return;
  if (want)
    d[3] |= bit;
  else
    d[3] &= static_cast<uint8_t>(~bit);
}

void CStreamer::ShiftFrameMarkers(int64_t samples) {
  if (!codecContext || markers.count == 0) return;
  const int64_t shift = ToEncoderTime(samples, sampleRate, codecContext->time_base);
  for (uint32_t i = 0; i < markers.count; ++i) {
    int64_t& time = markers.entries[(markers.start + i) % FrameMarkerRing::kSize].time;
    time = SaturatingAdd(time, shift);
  }
}

void CStreamer::ResetFrameMarkers() {
  markers.start = 0;
  markers.count = 0;
  markers.current = false;
  markers.lastSeen = AV_NOPTS_VALUE;
  frameMarkerApplies = false;
}
