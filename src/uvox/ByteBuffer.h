// An owned, growable byte block. Growth is always to the exact size asked for,
// so a buffer that carries the largest message seen stays at that size.
#pragma once

#include <cstdint>

struct ByteBuffer {
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  virtual ~ByteBuffer();

  // Grows the block to exactly `size` bytes when it is smaller, keeping its
  // bytes; false when the buffer may not grow or the allocation fails.
  bool Reserve(uint64_t size);
  // Makes this buffer a copy of the source's used bytes. A buffer that does
  // not own its block copies only when the bytes fit; a failed allocation
  // leaves the old block and copies nothing.
  void Assign(const ByteBuffer& source);
  // Releases an owned block.
  void Release();

  uint8_t* data = nullptr;
  uint64_t used = 0;
  uint64_t capacity = 0;
  bool owns = true;
};
