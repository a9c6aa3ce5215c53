// Real-time pacing: after each block the host waits until the wall clock has
// caught up with the audio pushed so far.
#pragma once

#include <chrono>
#include <cstdint>

class Pacer {
 public:
  Pacer(int sampleRate, bool fast)
      : rate_(sampleRate), fast_(fast), start_(std::chrono::steady_clock::now()) {}
  // Waits until `samples` samples at the stream's rate have played since the start.
  void Wait(int64_t samples) const;

 private:
  int rate_;
  bool fast_;
  std::chrono::steady_clock::time_point start_;
};
