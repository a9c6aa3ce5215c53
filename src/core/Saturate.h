// 64-bit time arithmetic that never overflows: held at the ends of the range,
// or taken modulo 2^64 where a host's clock is a counter that wraps.
#pragma once

#include <cstdint>
#include <limits>

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// a - b modulo 2^64: the distance of two readings of a wrapping clock.
inline int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
