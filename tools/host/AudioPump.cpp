#include "AudioPump.h"

#include <algorithm>

AudioPump::AudioPump(AudioSource& source, RateConverter* converter, int block, int64_t limit)
    : source_(source),
      converter_(converter),
      block_(block),
      limit_(limit),
      input_(2 * static_cast<size_t>(block)),
      left_(block),
      right_(block) {}

bool AudioPump::Next() {
  pts_ += count_;
  count_ = 0;
  if (limit_ >= 0 && pts_ >= limit_) return false;
  size_t wanted = block_;
  // Without a converter input and output samples are the same, so the last block is cut here.
  if (!converter_ && limit_ >= 0) wanted = std::min<int64_t>(wanted, limit_ - pts_);
  const size_t got = source_.Read(input_.data(), wanted);
  if (got == 0) return false;

  const float* out = input_.data();
  int produced = static_cast<int>(got);
  if (converter_) {
    out = converter_->Convert(input_.data(), static_cast<int>(got), inputTime_, produced);
    inputTime_ += static_cast<int64_t>(got);
    if (!out) {
      converterFailed_ = true;
      return false;
    }
    // The bank never answers more than its block, but the planes must hold what it gives.
    produced = std::clamp(produced, 0, block_);
    if (limit_ >= 0) produced = static_cast<int>(std::min<int64_t>(produced, limit_ - pts_));
  }
  for (int i = 0; i < produced; ++i) {
    left_[i] = out[2 * i];
    right_[i] = out[2 * i + 1];
  }
  interleaved_ = out;
  count_ = produced;
  return true;
}
