// Where the host's audio comes from: blocks of interleaved stereo floats at a
// fixed sample rate.
#pragma once

#include <cstddef>

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual int SampleRate() const = 0;
  // Fills up to `frames` stereo sample pairs; answers how many, 0 at the end.
  virtual size_t Read(float* stereo, size_t frames) = 0;
};
