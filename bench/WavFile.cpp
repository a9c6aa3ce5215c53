/*
 * Writes the test programme as a WAV file with a fixed 44-byte header, and reads such a file back
 * as planar floats. The writer generates and interleaves the signal chunk by chunk, so its memory
 * use does not grow with the length. The reader checks the header at the same fixed offsets, then
 * counts down the data bytes the header announced.
 */
#include "WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Signal.h"

namespace {

constexpr int kChannels = 2;
constexpr int kBytesPerSample = 2;
constexpr size_t kHeaderSize = 44;
constexpr int kChunk = 4096;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// The limits are tested before the cast, since converting a float outside the int16_t range is
// undefined. The cast drops the fraction: 0.5 gives 16383.5 and is stored as 16383.
int16_t ToInt16(float v) {
  const float scaled = v * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace

std::string WriteProgrammeWav(const std::string& path, int rate, double seconds) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return "cannot write " + path + ": " + std::strerror(errno);
  const auto samples = static_cast<uint64_t>(rate * seconds);
  const auto dataBytes = static_cast<uint32_t>(samples * kChannels * kBytesPerSample);
  uint8_t header[kHeaderSize];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file. One second at 44100 Hz has 176400 data
  // bytes, so 176436 is written here.
  Put32(header + 4, 36 + dataBytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  Put32(header + 16, 16);
  Put16(header + 20, 1);
  Put16(header + 22, kChannels);
  Put32(header + 24, static_cast<uint32_t>(rate));
  Put32(header + 28, static_cast<uint32_t>(rate * kChannels * kBytesPerSample));
  Put16(header + 32, kChannels * kBytesPerSample);
  Put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  Put32(header + 40, dataBytes);
  if (std::fwrite(header, 1, sizeof header, file.get()) != sizeof header) return "cannot write " + path;

  Signal signal(rate);
  std::vector<float> left(kChunk), right(kChunk);
  std::vector<int16_t> interleaved(kChunk * kChannels);
  for (uint64_t at = 0; at < samples; at += kChunk) {
    const int count = static_cast<int>(std::min<uint64_t>(kChunk, samples - at));
    // The signal's noise carries on from call to call, so one Signal serves the whole file and the
    // chunks are filled in order.
    signal.Fill(static_cast<int64_t>(at), count, left.data(), right.data());
    for (int i = 0; i < count; ++i) {
      interleaved[2 * i] = ToInt16(left[i]);
      interleaved[2 * i + 1] = ToInt16(right[i]);
    }
    const size_t n = static_cast<size_t>(count) * kChannels;
    if (std::fwrite(interleaved.data(), sizeof(int16_t), n, file.get()) != n) return "cannot write " + path;
  }
  // Closed by hand because fclose writes out what is still buffered and can fail then; release
  // keeps the pointer from closing the file again.
  if (std::fclose(file.release()) != 0) return "cannot write " + path;
  return {};
}

std::string WavInput::Open(const std::string& path) {
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (!file_) return "cannot read " + path + ": " + std::strerror(errno);
  uint8_t header[kHeaderSize];
  // The samples must start at byte 44, so a file with another chunk ahead of "data" is refused
  // even if it is valid WAV.
  if (std::fread(header, 1, sizeof header, file_.get()) != sizeof header ||
      std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
      Get16(header + 20) != 1 || Get16(header + 22) != kChannels || Get16(header + 34) != 16 ||
      std::memcmp(header + 36, "data", 4) != 0)
    return path + " is not a 16-bit stereo WAV file as bench/run.sh writes it";
  rate_ = static_cast<int>(Get32(header + 24));
  remaining_ = Get32(header + 40);
  return {};
}

int WavInput::Read(float* left, float* right, int count) {
  const uint64_t frameBytes = kChannels * kBytesPerSample;
  // Limited to whole frames of 4 bytes that remain in the data chunk, so anything after that chunk
  // is never read as sound.
  const auto wanted = static_cast<size_t>(std::min<uint64_t>(count, remaining_ / frameBytes));
  buffer_.resize(wanted * kChannels);
  const size_t got = std::fread(buffer_.data(), frameBytes, wanted, file_.get());
  // Counts what was really read, so a file shorter than its header says gives a short block and
  // then 0.
  remaining_ -= got * frameBytes;
  for (size_t i = 0; i < got; ++i) {
    // Dividing by 32768 maps -32768 to exactly -1 and keeps the largest value just below 1.
    left[i] = buffer_[2 * i] / 32768.0f;
    right[i] = buffer_[2 * i + 1] / 32768.0f;
  }
  return static_cast<int>(got);
}
