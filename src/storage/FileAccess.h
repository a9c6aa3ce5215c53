// Whole-file reading into a byte buffer, and a write that bypasses the
// system's cache.
#pragma once

#include <cstdint>

#include "uvox/ByteBuffer.h"

// Reads the whole file into `buffer`, growing it to exactly the file's size
// when it may grow; the size, or -1 (used size 0) on failure.
int64_t File_ReadAll(const wchar_t* path, ByteBuffer& buffer);

struct ByteBlock {
  const void* data = nullptr;
  uint32_t length = 0;
};

// Writes the block in one request of whole 4096-byte blocks past the cache,
// then cuts the file to the block's length; true when the file holds exactly it.
bool FileWrite_NoCache(const wchar_t* path, const ByteBlock& block);
