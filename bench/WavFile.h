// The programme as a 16-bit stereo WAV file, the input both the module's host
// and the ffmpeg command line read in the delivery benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Writes `seconds` of the programme at `rate`; answers an error text.
std::string WriteProgrammeWav(const std::string& path, int rate, double seconds);

// Reads the files WriteProgrammeWav writes (16-bit PCM, two channels).
class WavInput {
 public:
  std::string Open(const std::string& path);
  int Rate() const { return rate_; }
  // Up to `count` samples per channel as planar floats; answers how many.
  int Read(float* left, float* right, int count);

 private:
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file_;
  int rate_ = 0;
  uint64_t remaining_ = 0;  // bytes of sample data
  std::vector<int16_t> buffer_;
};
