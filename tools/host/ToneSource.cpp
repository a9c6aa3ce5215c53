#include "ToneSource.h"

#include <cmath>
#include <numbers>

namespace {
// -6 dBFS leaves the encoders headroom.
constexpr double kAmplitude = 0.5;
}  // namespace

size_t ToneSource::Read(float* stereo, size_t frames) {
  // The phase is taken from the sample position modulo one period, so it does not drift
  // over long runs the way an accumulated increment would.
  for (size_t i = 0; i < frames; ++i, ++position_) {
    const double cycles = std::fmod(static_cast<double>(position_) * hz_ / rate_, 1.0);
    const auto value = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * cycles));
    stereo[2 * i] = value;
    stereo[2 * i + 1] = value;
  }
  return frames;
}
