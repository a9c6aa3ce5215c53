// The growable float arrays that hold the samples of a frame that straddles two calls.
#include <cstdlib>
#include <cstring>

#include "core/Streamer.h"

namespace {
constexpr uint64_t kMaxCount = (uint64_t{1} << 62) - 1;
}

FloatArray::~FloatArray() {
  if (growable) std::free(items);
}

void FloatArray::Append(const float* source, int n) {
  if (!source) return;
  uint64_t added;
  if (n == -1) {
    added = 0;
    while (source[added] != 0.0f) ++added;  // NaN compares unequal, so it counts as a value
  } else if (n <= 0) {
    return;
  } else {
    added = static_cast<uint64_t>(n);
  }
  if (added == 0) return;

  const uint64_t newCount = count + added;
  if (newCount > capacity) {
    if (!growable || newCount > kMaxCount) return;
    void* grown = std::realloc(items, newCount * sizeof(float));
    if (!grown) return;
    items = static_cast<float*>(grown);
    capacity = newCount;
  }
  std::memcpy(items + count, source, added * sizeof(float));
  count = newCount;
}
