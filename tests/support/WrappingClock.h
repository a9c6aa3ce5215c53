// A host's 64-bit clock that runs on past the end of the range and wraps, as
// a counter does.
#pragma once

#include <cstdint>

inline int64_t ClockAfter(int64_t pts, int64_t samples) {
  return static_cast<int64_t>(static_cast<uint64_t>(pts) + static_cast<uint64_t>(samples));
}
