// Whole-file reads into a byte buffer and the un-cached file writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "storage/FileAccess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Checks whole-file reading and writing against files in a temporary directory that each test
// makes for itself. The read tests create their input with a standard stream, and the write test
// reads its output back through ReadBack, so neither function is tested with the other's help.
// Failures are judged by the return value, by the state of the buffer and by the logged text.
std::string ReadBack(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FileReadAll, SizesAndGrowth) {
  TempDir dir;
  for (const std::string& bytes : {std::string(), std::string("0123456789"), std::string(100000, 'x')}) {
    const std::string path = dir.File("f" + std::to_string(bytes.size()));
    // The stream is a temporary and closes at the end of this statement, so all bytes are in the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
    // A new buffer for each size, so its capacity shows what this read allocated: exactly the file
    // size, with no spare room.
    ByteBuffer b;
    EXPECT_EQ(File_ReadAll(Utf8ToWide(path).c_str(), b), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(b.used, bytes.size());
    EXPECT_EQ(b.capacity, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.used), bytes);
  }
}

TEST(FileReadAll, BufferThatCannotHoldTheFile) {
  TempDir dir;
  const std::string path = dir.File("ten");
  std::ofstream(path, std::ios::binary) << "0123456789";
  uint8_t block[4] = {};
  ByteBuffer b;
  // A buffer that doesn't own its memory can't grow, so ten bytes don't fit in its four.
  b.owns = false;
  b.data = block;
  b.capacity = sizeof block;
  // Starts above zero, so that the later check proves the failed read reset it.
  b.used = 2;
  LogCapture log;
  EXPECT_EQ(File_ReadAll(Utf8ToWide(path).c_str(), b), -1);
  EXPECT_EQ(b.used, 0u);
  EXPECT_EQ(block[0], 0);
  EXPECT_TRUE(log.Contains("Can not read " + path + ": no room for 10 bytes"));
}

TEST(FileReadAll, Failures) {
  TempDir dir;
  ByteBuffer b;
  LogCapture log;
  EXPECT_EQ(File_ReadAll(Utf8ToWide(dir.File("missing")).c_str(), b), -1);
  EXPECT_TRUE(log.Contains("Can not open " + dir.File("missing") + " for read: No such file or directory"));
  EXPECT_EQ(File_ReadAll(nullptr, b), -1);
  EXPECT_TRUE(log.Contains("Can not open (null) for read: "));
  EXPECT_EQ(b.used, 0u);
}

TEST(FileWriteNoCache, ExactLengths) {
  TempDir dir;
  // Lengths below, at and between multiples of 4096. A file left at whole blocks would have 8192
  // bytes instead of 5000 and fail.
  for (size_t n : {1u, 4096u, 5000u, 8192u}) {
    std::string bytes(n, '\0');
    // The pattern repeats every 26 bytes, which doesn't divide 4096, so a block written twice or
    // out of place changes the content.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.File("w" + std::to_string(n));
    EXPECT_TRUE(FileWrite_NoCache(Utf8ToWide(path).c_str(), {bytes.data(), static_cast<uint32_t>(n)})) << n;
    EXPECT_EQ(ReadBack(path), bytes) << n;
  }
}

TEST(FileWriteNoCache, Refusals) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.File("empty");
  EXPECT_FALSE(FileWrite_NoCache(Utf8ToWide(path).c_str(), {"", 0}));
  EXPECT_TRUE(log.Contains("FileWrite_NoCache " + path + " with size 0"));
  // The parent directories don't exist, and the writer has to report that instead of creating
  // them.
  const std::string bad = dir.File("no/such/dir");
  EXPECT_FALSE(FileWrite_NoCache(Utf8ToWide(bad).c_str(), {"x", 1}));
  EXPECT_TRUE(log.Contains("FileWrite_NoCache: can not create file " + bad + ": No such file or directory"));
}

}  // namespace
