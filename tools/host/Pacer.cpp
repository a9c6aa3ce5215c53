#include "Pacer.h"

#include <thread>

void Pacer::Wait(int64_t samples) const {
  if (fast_) return;
  // Measured from the start, not from the last block, so rounding never accumulates; whole
  // seconds apart so that long runs cannot overflow.
  const auto played = std::chrono::seconds(samples / rate_) +
                      std::chrono::nanoseconds(samples % rate_ * 1000000000LL / rate_);
  std::this_thread::sleep_until(start_ + played);
}
