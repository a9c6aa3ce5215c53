// The encoder kinds the benchmarks measure, with the rate and bitrate both sides use.
#pragma once

#include <cstring>

#include "ventrix.h"

struct BenchKind {
  const char* name;  // the module's name of the kind
  int encoder;       // EncoderKind
  int rate;          // Hz
  int bitrate;       // bit/s; the lossless kinds carry their full rate
};

inline constexpr BenchKind kBenchKinds[] = {
    {"mp3", ENCODER_MP3, 44100, 128000},    {"aac", ENCODER_AAC, 44100, 128000},
    {"heaac", ENCODER_HEAAC, 44100, 64000}, {"opus", ENCODER_OPUS, 48000, 128000},
    {"flac", ENCODER_FLAC, 44100, 1001952}, {"s16le", ENCODER_S16LE, 44100, 1411200},
};

inline const BenchKind* FindBenchKind(const char* name) {
  for (const BenchKind& k : kBenchKinds)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}
