// Converts blocks of 48000 Hz stereo float audio, per input, to each of the
// nine supported output rates. A bank belongs to one host thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/AvHandles.h"

struct ResamplerEntry {
  SwrPtr converter;  // none for 48000 Hz and after a failed set-up
  bool passthrough = true;
  AvBufferPtr output;  // interleaved stereo float, capacity samples per channel
  float* lastOutput = nullptr;
  int setupFrameSize = 0;  // 0: not set up
  int capacity = 0;
  int produced = 0;
  AvFramePtr outputFrame;               // describes `output`; does not own it
  std::vector<float> bufferA, bufferB;  // the host's scratch room; the bank never writes them
  int64_t time = 0;
};

struct ResamplerBank {
  static constexpr int kRateCount = 9;
  static constexpr int kInputRate = 48000;
  // The largest block Init sets up: one second of input. A host converts blocks
  // of its audio period, far below that; a larger size only costs memory.
  static constexpr int kMaxFrameSize = kInputRate;
  // The most inputs Create builds a bank for. Each input holds nine entries,
  // and each entry up to a second of buffers after Init: a host mixes a few
  // dozen inputs, while a count read from garbage would ask for terabytes.
  static constexpr unsigned kMaxInputs = 256;

  ResamplerBank(unsigned inputs, std::string name);
  // A new bank, or null with a log line for an input count above kMaxInputs.
  static ResamplerBank* Create(unsigned inputs, std::string name);

  // Frame sizes above kMaxFrameSize are refused with a log line; the bank stays as it was.
  void Init(int frameSize);
  // Frees every converter and buffer; Init must run again before converting.
  void Reset(int64_t time);
  // planes[0] is the interleaved block of `count` samples per channel.
  float* Convert(int input, int rateIndex, int count, int64_t time, const float* const* planes);
  // Entry of (input, rate index 1..9); neither is checked.
  ResamplerEntry& Entry(int input, int rateIndex) {
    return entries[static_cast<size_t>(input) * kRateCount + static_cast<size_t>(rateIndex) - 1];
  }

  std::vector<ResamplerEntry> entries;
  int frameSize = 0;
  std::string name;
  unsigned inputCount;

 private:
  void SetUp(ResamplerEntry& entry, int rate, int frameSize);
};
