/*
 * Loads a whole file into a caller's buffer, and writes a block to disk with direct, synchronous
 * I/O. Reading measures the file, reserves the room and then fills it with one read. Writing
 * copies the block into aligned, zero-padded memory, sends that in one request and trims the
 * padding from the file. The two paths share no state, and each failure is logged where it occurs.
 */
#include "storage/FileAccess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/Log.h"
#include "platform/Descriptor.h"
#include "platform/Text.h"

namespace {

constexpr int64_t kMaxReadSize = 0x80000000LL;
constexpr uint64_t kBlock = 4096;
// The largest multiple of 4096 that fits 32 bits, so a size within it still fits after rounding
// up.
constexpr uint32_t kMaxWriteSize = 0xFFFFF000u;

// The "(null)" text is for the log only: both callers test the path itself before they open
// anything.
std::string PathText(const wchar_t* path) {
  if (!path) return "(null)";
  std::string out;
  WideToUtf8Append(path, out);
  return out;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

// Dropping the used size keeps a failed read from passing off old or partial bytes as content.
int64_t FailRead(ByteBuffer& buffer) {
  buffer.used = 0;
  return -1;
}

}  // namespace

int64_t File_ReadAll(const wchar_t* path, ByteBuffer& buffer) {
  const std::string name = PathText(path);
  std::unique_ptr<FILE, FileCloser> file(path ? std::fopen(name.c_str(), "rb") : nullptr);
  if (!path) errno = EINVAL;
  if (!file) {
    LOG_MAIN(2) << "Can not open " << name << " for read: " << Win32_ErrorText(0);
    return FailRead(buffer);
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    LOG_MAIN(2) << "Can not open " << name << " for read: " << Win32_ErrorText(0);
    return FailRead(buffer);
  }
  const int64_t size = ftello(file.get());
  if (size < 0 || size >= kMaxReadSize) {
    LOG_MAIN(2) << "File " << name << " to huge: " << Win32_ErrorText(0);
    return FailRead(buffer);
  }
  const auto n = static_cast<uint64_t>(size);
  // The read stays within the block: a buffer that cannot hold the file reads nothing.
  if (!buffer.Reserve(n)) {
    LOG_MAIN(2) << "Can not read " << name << ": no room for " << n << " bytes";
    return FailRead(buffer);
  }
  buffer.used = n;
  std::rewind(file.get());
  // An empty file skips the read and succeeds with 0. A file that shrank since it was measured
  // gives a short read, which fails.
  if (n > 0 && std::fread(buffer.data, 1, n, file.get()) != n) {
    LOG_MAIN(2) << "Can not read " << name << ": " << Win32_ErrorText(0);
    return FailRead(buffer);
  }
  return size;
}

bool FileWrite_NoCache(const wchar_t* path, const ByteBlock& block) {
  const std::string name = PathText(path);
  const uint32_t n = block.length;
  int fd =
      path ? ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT | O_DSYNC, 0644) : -1;
  // Some file systems (tmpfs among them) refuse direct I/O; write-through still holds.
  if (fd < 0 && path && errno == EINVAL)
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC, 0644);
  if (!path) errno = EINVAL;
  const Descriptor file(fd);
  if (file.get() < 0) {
    LOG_MAIN(2) << "FileWrite_NoCache: can not create file " << name << ": " << Win32_ErrorText(0);
    return false;
  }
  // The open has already truncated the file, so a length refused here or below leaves it empty.
  if (n == 0) {
    LOG_MAIN(2) << "FileWrite_NoCache " << name << " with size " << n;
    return false;
  }
  if (n > kMaxWriteSize) {
    LOG_MAIN(2) << "FileWrite_NoCache " << name << " size too large " << n;
    return false;
  }
  // 5000 bytes become 9095 / 4096 = 2 blocks, so 8192; 4096 stays 4096.
  const uint64_t rounded = (n + kBlock - 1) / kBlock * kBlock;
  std::unique_ptr<void, AlignedFree> memory(std::aligned_alloc(kBlock, rounded));
  if (!memory) {
    LOG_MAIN(2) << "FileWrite_NoCache " << name << " VirtualAlloc failed";
    return false;
  }
  // The padding reaches the disk, so it must not carry leftover heap contents.
  std::memset(memory.get(), 0, rounded);
  std::memcpy(memory.get(), block.data, n);
  const ssize_t written = ::write(file.get(), memory.get(), rounded);
  if (written < 0) {
    LOG_MAIN(2) << "FileWrite_NoCache: can not WriteFile to file " << name << ": " << Win32_ErrorText(0);
    return false;
  }
  // A short write is not continued; it counts as failure.
  if (static_cast<uint64_t>(written) != rounded) {
    LOG_MAIN(2) << "FileWrite_NoCache: wrote " << static_cast<long long>(written) << " instead of "
                << static_cast<unsigned long long>(rounded) << " to file " << name << ": "
                << Win32_ErrorText(0);
    return false;
  }
  if (n == rounded) return true;
  // For 5000 bytes this cuts off the 3192 zeros of padding.
  if (::ftruncate(file.get(), n) != 0) {
    LOG_MAIN(2) << "FileWrite_NoCache: SetEndOfFile " << name << " FAILED at " << n << ": "
                << Win32_ErrorText(0);
    return false;
  }
  return true;
}
