/*
 * Manages a heap block that it owns, or one it only uses when owns is false; such a block is never
 * freed or resized.
 */
#include "uvox/ByteBuffer.h"

#include <cstdlib>
#include <cstring>

ByteBuffer::~ByteBuffer() { Release(); }

void ByteBuffer::Release() {
  if (owns) {
    std::free(data);
    data = nullptr;
    capacity = 0;
  }
  used = 0;
}

bool ByteBuffer::Reserve(uint64_t size) {
  if (capacity >= size) return true;
  if (!owns) return false;
  // Kept apart from data because a failed realloc leaves the old block valid.
  auto* grown = static_cast<uint8_t*>(std::realloc(data, size));
  if (!grown) return false;
  data = grown;
  capacity = size;
  return true;
}

void ByteBuffer::Assign(const ByteBuffer& source) {
  const uint64_t n = source.used;
  if (!owns) {
    if (capacity >= n) {
      if (n) std::memcpy(data, source.data, n);
      used = n;
    }
    return;
  }
  // Keeps the source's spare room: 10 bytes used of 64 allocates 64.
  const uint64_t size = source.capacity > n ? source.capacity : n;
  uint8_t* block = nullptr;
  if (size > 0) {
    block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return;
  }
  Release();
  data = block;
  capacity = size;
  if (n) std::memcpy(data, source.data, n);
  used = n;
}
