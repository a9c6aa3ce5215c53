// The blocks that PushAudio receives: read from the source, converted from
// 48000 Hz when the stream runs at another rate, cut at the duration, and given
// both as one interleaved buffer and as left and right planes.
#pragma once

#include <cstdint>
#include <vector>

#include "AudioSource.h"
#include "RateConverter.h"

class AudioPump {
 public:
  // `limit`: samples at the stream's rate to push in all, -1 for no limit.
  AudioPump(AudioSource& source, RateConverter* converter, int block, int64_t limit);

  // Prepares the next block; false at the end of the audio, or when the converter failed.
  bool Next();
  bool ConverterFailed() const { return converterFailed_; }

  const float* Interleaved() const { return interleaved_; }
  const float* Left() const { return left_.data(); }
  const float* Right() const { return right_.data(); }
  int Count() const { return count_; }
  int64_t Pts() const { return pts_; }  // of the current block, in samples at the stream's rate
  int64_t Pushed() const { return pts_ + count_; }

 private:
  AudioSource& source_;
  RateConverter* converter_;
  int block_;
  int64_t limit_;
  std::vector<float> input_;
  std::vector<float> left_;
  std::vector<float> right_;
  const float* interleaved_ = nullptr;
  int count_ = 0;
  int64_t pts_ = 0;
  int64_t inputTime_ = 0;  // samples read from the source, the converter's time
  bool converterFailed_ = false;
};
