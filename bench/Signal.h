// The test programme both benchmark sides encode: a few drifting partials per
// channel with some noise, so that the encoders do the work music gives them
// (a pure tone or silence would flatter them). Deterministic: every run and
// both programs encode the same samples.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

class Signal {
 public:
  explicit Signal(int rate) : rate_(rate) {}

  // Fills `count` samples per channel, starting at sample `start` of the programme.
  // The noise runs on from the previous call, so calls go in order from sample 0.
  void Fill(int64_t start, int count, float* left, float* right) {
    for (int i = 0; i < count; ++i) {
      const double t = static_cast<double>(start + i) / rate_;
      left[i] = Sample(t, 0);
      right[i] = Sample(t, 1);
    }
  }

 private:
  float Sample(double t, int channel) {
    static constexpr double kPartials[2][3] = {{220.0, 554.37, 1318.5}, {246.94, 659.25, 1760.0}};
    constexpr double kTwoPi = 6.283185307179586;
    double v = 0;
    for (int p = 0; p < 3; ++p) {
      const double f = kPartials[channel][p] * (1.0 + 0.02 * std::sin(kTwoPi * 0.1 * (p + 1) * t));
      v += std::sin(kTwoPi * f * t) / (p + 2);
    }
    // A slow swell, as a phrase would have.
    v *= 0.6 + 0.3 * std::sin(kTwoPi * 0.25 * t);
    noise_ = noise_ * 1664525u + 1013904223u;
    v += (static_cast<double>(noise_ >> 8) / 8388608.0 - 1.0) * 0.03;
    return static_cast<float>(v * 0.7);
  }

  int rate_;
  uint32_t noise_ = 12345;
};

// A whole programme in memory, one plane per channel.
struct Programme {
  Programme(int rate, double seconds)
      : samples(static_cast<int64_t>(std::llround(rate * seconds))),
        left(static_cast<size_t>(samples)),
        right(static_cast<size_t>(samples)) {
    Signal(rate).Fill(0, static_cast<int>(samples), left.data(), right.data());
  }
  int64_t samples;
  std::vector<float> left, right;
};
