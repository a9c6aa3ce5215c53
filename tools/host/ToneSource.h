// A sine tone on both channels, generated at the stream's rate.
#pragma once

#include <cstdint>

#include "AudioSource.h"

class ToneSource : public AudioSource {
 public:
  ToneSource(double hz, int sampleRate) : hz_(hz), rate_(sampleRate) {}
  int SampleRate() const override { return rate_; }
  size_t Read(float* stereo, size_t frames) override;

 private:
  double hz_;
  int rate_;
  uint64_t position_ = 0;  // samples generated so far
};
