#include "core/EncoderKindTable.h"

#include <array>
#include <climits>
#include <cstdint>

#include "ventrix.h"

namespace {

// Queries per kind. c: channels, b: bitrate in bit/s, r: rate in Hz. Hosts may
// pass any int: products are formed in 64 bits, and no division can trap.

// c x r x num / den (num / den is at least 1 for every kind): 0 when the channels
// or the rate are negative (no encoder takes them), the int maximum when the
// value does not fit.
int ScaledBitrate(int c, int r, int num, int den = 1) {
  if (c < 0 || r < 0) return 0;
  const int64_t samples = int64_t{c} * r;
  // Returning here also bounds the next product: at most the int maximum times 1136, far inside 64
  // bits.
  if (samples > INT_MAX) return INT_MAX;
  const int64_t value = samples * num / den;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Mask bits follow the indexes of SampleRate_FromIndex: 0x3F0 is bits 4 to 9, 16000 to 48000 Hz,
// and 0x7E is bits 1 to 6, 8000 to 24000 Hz.
int Mp3RateMask(int, int b) {
  // A negative bitrate becomes a huge unsigned value, misses every range and yields 0, no rate at
  // all.
  auto u = static_cast<unsigned>(b);
  if (u >= 32000 && u <= 160000) return 0x3F0;
  if (u >= 160001 && u <= 320000) return 0x380;
  if (u >= 8000 && u <= 11025) return 0x7E;
  if (u >= 11026 && u <= 31999) return 0x70;
  return 0;
}
int Mp3MinBitrate(int, int r) { return r <= 31999 ? 8000 : 32000; }
int Mp3MaxBitrate(int, int r) {
  // Automatic rate is tested first, or the next line would cap it at 64000.
  if (r == 0) return 320000;
  if (r <= 15999) return 64000;
  if (r >= 32000) return 320000;
  return 160000;
}
int Mp3PreferredRate(int, int b) {
  if (b <= 31999) return 11025;
  if (b >= 64000) return 44100;
  return 22050;
}

// Only a count of 1 is mono; any other, 0 included, takes the second set of thresholds. The steps
// mirror the bitrate limits below: mono at 16000 Hz allows 8000 to 31999 bit/s, and each mask in
// that span has bit 4, 16000 Hz.
int AacRateMask(int c, int b) {
  if (c == 1) {
    if (b <= 15999) return 0x1C;
    if (b <= 23999) return 0x10;
    if (b <= 31999) return 0x70;
    if (b <= 55999) return 0x80;
    if (b <= 160000) return 0x380;
    return 0x200;
  }
  if (b <= 23999) return 0x1C;
  if (b <= 31999) return 0x10;
  if (b <= 39999) return 0x70;
  if (b <= 95999) return 0x80;
  // 320001 is also what AacMaxBitrate returns for 32000 to 47999 Hz, so that maximum still finds
  // its rates here.
  if (b <= 320001) return 0x380;
  return 0x200;
}
int AacMinBitrate(int c, int r) {
  if (c == 1) {
    if (r <= 16000) return 8000;
    if (r <= 24000) return 24000;
    if (r <= 32000) return 32000;
    return 56000;
  }
  if (r <= 16000) return 16000;
  if (r <= 24000) return 32000;
  if (r <= 32000) return 40000;
  return 96000;
}
int AacMaxBitrate(int c, int r) {
  if (c == 1) {
    if (r == 0 || r >= 48000) return 288000;
    if (r >= 32000) return 160000;
    if (r >= 16000) return 31999;
    return 15999;
  }
  if (r == 0 || r >= 48000) return 576000;
  if (r >= 32000) return 320001;
  if (r >= 16000) return 39999;
  return 23999;
}
int AacPreferredRate(int c, int b) {
  if (c == 1) {
    if (b <= 15999) return 12000;
    if (b <= 23999) return 16000;
    if (b <= 31999) return 24000;
    if (b <= 55999) return 32000;
    if (b >= 160001) return 48000;
    return 44100;
  }
  if (b <= 23999) return 12000;
  if (b <= 31999) return 16000;
  if (b <= 39999) return 22050;
  // The mask allows 44100 Hz from 96000 bit/s on, but 32000 Hz stays preferred until 112000.
  if (b < 112000) return 32000;
  if (b >= 320002) return 48000;
  return 44100;
}

int HeAacV2RateMask(int, int b) {
  if (b <= 11999) return 0x60;
  if (b <= 17999) return 0x80;
  return 0x380;
}
int HeAacRateMask(int c, int b) { return c != 1 ? 0x380 : HeAacV2RateMask(c, b); }
int HeAacV2MinBitrate(int, int r) {
  if (r <= 24000) return 8000;
  if (r <= 32000) return 12000;
  return 18000;
}
int HeAacMinBitrate(int c, int r) { return c != 1 ? 16000 : HeAacV2MinBitrate(c, r); }
int HeAacMaxBitrate(int c, int r) {
  if (c != 1) return 128000;
  if (r == 0) return 64000;
  if (r <= 24000) return 11999;
  return 64000;
}
// 24000 Hz ends at 11999, the last bitrate at which HeAacV2RateMask still offers that rate; from
// 12000 on it offers 32000 Hz.
int HeAacV2MaxBitrate(int, int r) { return (r != 0 && r <= 24000) ? 11999 : 64000; }
int HeAacV2PreferredRate(int, int b) {
  if (b <= 11999) return 24000;
  if (b <= 17999) return 32000;
  if (b >= 40000) return 48000;
  return 44100;
}
int HeAacPreferredRate(int c, int b) {
  if (c == 1) return HeAacV2PreferredRate(c, b);
  if (b <= 27999) return 32000;
  if (b >= 64000) return 48000;
  return 44100;
}

// Bits 1, 3, 4, 6 and 9: 8000, 12000, 16000, 24000 and 48000 Hz, the rates Opus takes.
int OpusRateMask(int, int) { return 0x25A; }
int OpusMinBitrate(int, int) { return 500; }
int OpusMaxBitrate(int c, int) { return c == 1 ? 256000 : 512000; }

int AllRatesMask(int, int) { return 0x3FE; }
int Rate48000(int, int) { return 48000; }
int Rate44100(int, int) { return 44100; }

int VorbisMinBitrate(int, int) { return 45000; }
int VorbisMaxBitrate(int, int) { return 500000; }

// Serves as both minimum and maximum. Two channels at 44100 Hz give 88200 * 1136 / 100 = 1001952
// bit/s.
int FlacBitrate(int c, int r) { return ScaledBitrate(c, r == 0 ? 48000 : r, 1136, 100); }

int Mp2RateMask(int, int) { return 0x380; }
int Mp2MinBitrate(int, int) { return 32000; }
int Mp2MaxBitrate(int, int) { return 384000; }
int Mp2PreferredRate(int c, int b) {
  if (c == 0 || b == 0) return 44100;
  // The threshold is per channel: 192000 over 2 channels is 96000 and gives 44100 Hz, while 128000
  // is 64000 each and gives 32000 Hz.
  return int64_t{b} / c <= 95999 ? 32000 : 44100;
}

// PCM queries carry the sample width in bits.
struct PcmMinBitrate {
  int width;
  int operator()(int c, int r) const { return ScaledBitrate(c, r, width); }
};
struct PcmMaxBitrate {
  int width;
  // With an automatic rate the minimum is 0, but the maximum assumes 44100 Hz: 2 channels of 16
  // bits give 1411200 bit/s.
  int operator()(int c, int r) const { return ScaledBitrate(c, r == 0 ? 44100 : r, width); }
};

int S302mRateMask(int, int) { return 0x200; }
int S302mBitrate(int c, int r) { return ScaledBitrate(c, r, 28); }

const EncoderOption kAacLow[] = {{"profile", "aac_low"}, {nullptr, nullptr}};
const EncoderOption kAacHe[] = {{"profile", "aac_he"}, {nullptr, nullptr}};
const EncoderOption kAacHeV2[] = {{"profile", "aac_he_v2"}, {nullptr, nullptr}};

// For these kinds the short name is also the encoder name; kind 8 is written out in the table
// because its two names differ.
EncoderKindEntry Pcm(int kind, const char* shortName, const char* mime, int width) {
  return {kind, shortName, shortName, mime, 0x06, AllRatesMask, PcmMinBitrate{width},
          PcmMaxBitrate{width}, Rate44100, nullptr};
}

struct Table {
  // Seventeen kinds in the order of their numbers, then the end row. The end row's queries are
  // empty functions, and calling one throws, so a walk has to stop at the null short name.
  std::array<EncoderKindEntry, 18> rows;
  Table()
      : rows{{
            {0, "mp3", "libmp3lame", "audio/mpeg", 0x3F, Mp3RateMask, Mp3MinBitrate, Mp3MaxBitrate,
             Mp3PreferredRate, nullptr},
            {1, "aac", "libfdk_aac", "audio/aac", 0x27, AacRateMask, AacMinBitrate, AacMaxBitrate,
             AacPreferredRate, kAacLow},
            {2, "heaac", "libfdk_aac", "audio/aacp", 0x27, HeAacRateMask, HeAacMinBitrate,
             HeAacMaxBitrate, HeAacPreferredRate, kAacHe},
            {3, "heaacv2", "libfdk_aac", "audio/aacp", 0x25, HeAacV2RateMask, HeAacV2MinBitrate,
             HeAacV2MaxBitrate, HeAacV2PreferredRate, kAacHeV2},
            {4, "opus", "libopus", "audio/ogg", 0x26, OpusRateMask, OpusMinBitrate, OpusMaxBitrate,
             Rate48000, nullptr},
            {5, "vorbis", "libvorbis", "audio/ogg", 0x26, AllRatesMask, VorbisMinBitrate,
             VorbisMaxBitrate, Rate48000, nullptr},
            {6, "flac", "flac", "audio/ogg", 0x06, AllRatesMask, FlacBitrate, FlacBitrate, Rate48000,
             nullptr},
            {7, "mpeg2", "libtwolame", "audio/mpeg", 0x0E, Mp2RateMask, Mp2MinBitrate, Mp2MaxBitrate,
             Mp2PreferredRate, nullptr},
            {8, "pcm", "pcm_s16be", "audio/L16", 0x06, AllRatesMask, PcmMinBitrate{16},
             PcmMaxBitrate{16}, Rate44100, nullptr},
            Pcm(9, "pcm_s16le", "audio/wav", 16),
            Pcm(10, "pcm_s24be", "audio/L24", 24),
            Pcm(11, "pcm_s24le", "audio/wav", 24),
            Pcm(12, "pcm_s32be", "audio/L32", 32),
            Pcm(13, "pcm_s32le", "audio/wav", 32),
            Pcm(14, "pcm_f32be", "audio/wav", 32),
            Pcm(15, "pcm_f32le", "audio/wav", 32),
            {16, "smpte302m", "s302m", "audio/wav", 0x04, S302mRateMask, S302mBitrate, S302mBitrate,
             Rate48000, nullptr},
            {-1, nullptr, nullptr, nullptr, 0, {}, {}, {}, {}, nullptr},
        }} {}
};

const Table& TheTable() {
  // A function-local static is built on first use, so a static initializer elsewhere that asks for
  // the table earlier still gets it complete.
  static const Table table;
  return table;
}

// Built at load, before any stream can read it.
[[maybe_unused]] const Table& g_loadTimeTable = TheTable();

}  // namespace

const EncoderKindEntry* EncoderKindTable() { return TheTable().rows.data(); }

const EncoderKindEntry* FindEncoderKind(int kind) {
  // The end row is never compared, so looking up -1 gives null.
  for (const EncoderKindEntry* row = EncoderKindTable(); row->shortName; ++row)
    if (row->kind == kind) return row;
  return nullptr;
}

bool IsLosslessKind(int kind) {
  // The range test needs the raw kinds and SMPTE 302M to keep consecutive numbers.
  return kind == ENCODER_FLAC || (kind >= ENCODER_S16BE && kind <= ENCODER_SMPTE302M);
}

bool IsAacKind(int kind) { return kind == ENCODER_AAC || kind == ENCODER_HEAAC || kind == ENCODER_HEAACV2; }

unsigned PayloadSampleBytes(int kind) {
  switch (kind) {
    case ENCODER_S16BE:
    case ENCODER_S16LE:
      return 2;
    case ENCODER_S24BE:
    case ENCODER_S24LE:
      return 3;
    case ENCODER_S32BE:
    case ENCODER_S32LE:
    case ENCODER_F32BE:
    case ENCODER_F32LE:
      return 4;
    default:
      return 0;
  }
}

int PayloadFrameSamples(int kind, int payload, int channels) {
  const unsigned sampleBytes = PayloadSampleBytes(kind);
  if (payload <= 0 || sampleBytes == 0) return 0;
  // Counts below 1 are taken as mono, which keeps the divisor above zero. A 1316-byte payload of
  // 16-bit stereo gives 1316 / 4 = 329 samples.
  const unsigned perSample = sampleBytes * static_cast<unsigned>(channels > 1 ? channels : 1);
  // A payload smaller than one sample still carries one sample per frame.
  const unsigned samples = static_cast<unsigned>(payload) / perSample;
  return static_cast<int>(samples > 0 ? samples : 1);
}
