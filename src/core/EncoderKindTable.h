// The seventeen encoder kinds: media-library encoder, MIME type, flags, rate and
// bitrate queries and default options. Built at load, read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>

enum EncoderFlags : int64_t {
  ENCODER_FLAG_QUALITY = 0x1,
  ENCODER_FLAG_HOST = 0x2,
  ENCODER_FLAG_CHANNELS = 0x4,
  ENCODER_FLAG_CHANNELS_ALT = 0x8,
  ENCODER_FLAG_RESERVOIR = 0x10,
  ENCODER_FLAG_CUTOFF = 0x20,
  ENCODER_FLAG_FRAME_MARKER = 0x40,
};

struct EncoderOption {
  const char* key;  // null ends a list
  const char* value;
};

using EncoderQuery = std::function<int(int, int)>;

struct EncoderKindEntry {
  int kind;                // -1 in the end row
  const char* shortName;   // null in the end row
  const char* encoderName;
  const char* mimeType;
  int64_t flags;
  EncoderQuery RateMask;       // (channels, bitrate) -> SampleRateIndex mask
  EncoderQuery MinBitrate;     // (channels, rate Hz) -> bit/s
  EncoderQuery MaxBitrate;     // (channels, rate Hz) -> bit/s
  EncoderQuery PreferredRate;  // (channels, bitrate) -> Hz
  const EncoderOption* defaultOptions;
};

// First row of the table; walk until the row whose short name is null.
const EncoderKindEntry* EncoderKindTable();

// The first row of the kind, or null when the walk reaches the end row.
const EncoderKindEntry* FindEncoderKind(int kind);

// FLAC, the raw sample kinds and SMPTE 302M: their bitrate follows from the rate
// and the channels, the bitrate setting does not apply.
bool IsLosslessKind(int kind);

// AAC in any of its three profiles (AAC-LC, HE-AAC, HE-AAC v2).
bool IsAacKind(int kind);

// Bytes per sample of the raw kinds whose frames are sized to fill a network
// payload (s16, s24, s32 and f32); 0 for every other kind.
unsigned PayloadSampleBytes(int kind);

// Samples per channel of a frame of such a kind that fills a payload of `payload`
// bytes (at least one); 0 for the other kinds or without a payload size.
int PayloadFrameSamples(int kind, int payload, int channels);
