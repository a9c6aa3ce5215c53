// Reads WAV files as interleaved stereo floats: 16-, 24- and 32-bit integer PCM
// or 32-bit float, mono or stereo, any sample rate, plain or WAVE_FORMAT_EXTENSIBLE.
// Header-only so that the tests compile the same reader.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioSource.h"

enum class WavSampleFormat { kInt16, kInt24, kInt32, kFloat32 };

class WavReader : public AudioSource {
 public:
  // Opens the file ("-": standard input) and reads its header; answers an error
  // text, empty when the file can be read.
  std::string Open(const std::string& path);

  int SampleRate() const override { return rate_; }
  int Channels() const { return channels_; }
  // Seconds of audio in the file; -1 when the header leaves the size open.
  double Seconds() const {
    return sizeKnown_ ? static_cast<double>(dataRemaining_) / (channels_ * bytesPerSample_) / rate_ : -1;
  }
  WavSampleFormat Format() const { return format_; }
  size_t Read(float* stereo, size_t frames) override;

 private:
  struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
  };

  std::string ReadHeader();
  std::string ReadFormat(uint32_t size);
  bool Skip(uint64_t bytes);

  std::unique_ptr<FILE, FileCloser> file_;
  int rate_ = 0;
  int channels_ = 0;
  int bytesPerSample_ = 0;
  WavSampleFormat format_ = WavSampleFormat::kInt16;
  bool haveFormat_ = false;
  bool sizeKnown_ = true;        // false for a data size of 0xFFFFFFFF: read to the end
  uint64_t dataRemaining_ = 0;   // bytes of sample data not yet read
  std::vector<uint8_t> buffer_;  // raw bytes of one Read
};

namespace wav_detail {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The sub-format GUID of an extensible header is the format tag followed by these bytes.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline float Sample(const uint8_t* p, WavSampleFormat format) {
  switch (format) {
    case WavSampleFormat::kInt16:
      return static_cast<int16_t>(U16(p)) / 32768.0f;
    case WavSampleFormat::kInt24: {
      // Shift into the top of a 32-bit word so the sign comes along.
      const auto value =
          static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                               static_cast<uint32_t>(p[2]) << 24);
      return static_cast<float>(value / 2147483648.0);
    }
    case WavSampleFormat::kInt32:
      return static_cast<float>(static_cast<int32_t>(U32(p)) / 2147483648.0);
    case WavSampleFormat::kFloat32: {
      const uint32_t bits = U32(p);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      // A NaN or infinity would poison the encoder's state for the rest of the stream.
      return std::isfinite(value) ? value : 0.0f;
    }
  }
  return 0.0f;
}

}  // namespace wav_detail

inline std::string WavReader::Open(const std::string& path) {
  // A duplicate, so that closing the reader leaves the process's own standard input alone.
  if (path == "-") {
    const int fd = dup(STDIN_FILENO);
    file_.reset(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (fd >= 0 && !file_) close(fd);
  } else {
    file_.reset(std::fopen(path.c_str(), "rb"));
  }
  if (!file_) return std::strerror(errno);
  std::string error = ReadHeader();
  if (!error.empty()) file_.reset();
  return error;
}

inline bool WavReader::Skip(uint64_t bytes) {
  uint8_t scrap[4096];
  while (bytes > 0) {
    const size_t step = bytes < sizeof scrap ? static_cast<size_t>(bytes) : sizeof scrap;
    if (std::fread(scrap, 1, step, file_.get()) != step) return false;
    bytes -= step;
  }
  return true;
}

inline std::string WavReader::ReadHeader() {
  using namespace wav_detail;
  uint8_t riff[12];
  if (std::fread(riff, 1, sizeof riff, file_.get()) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return "not a RIFF/WAVE file";
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, sizeof chunk, file_.get()) != sizeof chunk)
      return haveFormat_ ? "no data chunk" : "no fmt chunk";
    const uint32_t size = U32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::string error = ReadFormat(size);
      if (!error.empty()) return error;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat_) return "data chunk before fmt chunk";
      // Writers that stream to a pipe leave the size at its largest value.
      sizeKnown_ = size != 0xFFFFFFFFu;
      dataRemaining_ = size;
      return {};
    } else if (!Skip(static_cast<uint64_t>(size) + (size & 1))) {
      return "truncated chunk";
    }
  }
}

inline std::string WavReader::ReadFormat(uint32_t size) {
  using namespace wav_detail;
  if (size < 16) return "truncated fmt chunk";
  uint8_t fmt[40] = {};
  const size_t wanted = size < sizeof fmt ? size : sizeof fmt;
  if (std::fread(fmt, 1, wanted, file_.get()) != wanted) return "truncated fmt chunk";
  if (!Skip(static_cast<uint64_t>(size) - wanted + (size & 1))) return "truncated fmt chunk";

  uint16_t tag = U16(fmt);
  const uint16_t channels = U16(fmt + 2);
  const uint32_t rate = U32(fmt + 4);
  const uint16_t blockAlign = U16(fmt + 12);
  const uint16_t bits = U16(fmt + 14);
  if (tag == kTagExtensible) {
    if (wanted < 40 || std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0)
      return "unsupported extensible sub-format";
    tag = U16(fmt + 24);
  }
  char text[80];
  if (tag == kTagPcm && (bits == 16 || bits == 24 || bits == 32)) {
    format_ = bits == 16 ? WavSampleFormat::kInt16
                         : (bits == 24 ? WavSampleFormat::kInt24 : WavSampleFormat::kInt32);
  } else if (tag == kTagFloat && bits == 32) {
    format_ = WavSampleFormat::kFloat32;
  } else if (tag == kTagPcm || tag == kTagFloat) {
    std::snprintf(text, sizeof text, "unsupported sample format: %u-bit %s", bits,
                  tag == kTagPcm ? "integer" : "float");
    return text;
  } else {
    std::snprintf(text, sizeof text, "unsupported format tag 0x%04x", tag);
    return text;
  }
  if (channels != 1 && channels != 2) {
    std::snprintf(text, sizeof text, "%u channels: only mono and stereo are supported", channels);
    return text;
  }
  if (rate == 0 || rate > 1000000) {
    std::snprintf(text, sizeof text, "unsupported sample rate %u", rate);
    return text;
  }
  bytesPerSample_ = bits / 8;
  if (blockAlign != channels * bytesPerSample_) return "block alignment does not match the sample format";
  channels_ = channels;
  rate_ = static_cast<int>(rate);
  haveFormat_ = true;
  return {};
}

inline size_t WavReader::Read(float* stereo, size_t frames) {
  if (!file_ || frames == 0) return 0;
  const size_t frameBytes = static_cast<size_t>(channels_) * bytesPerSample_;
  uint64_t bytes = static_cast<uint64_t>(frames) * frameBytes;
  if (sizeKnown_ && bytes > dataRemaining_) bytes = dataRemaining_ - dataRemaining_ % frameBytes;
  if (bytes == 0) return 0;
  buffer_.resize(static_cast<size_t>(bytes));
  const size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_.get()) / frameBytes;
  dataRemaining_ -= got * frameBytes;
  const uint8_t* p = buffer_.data();
  for (size_t i = 0; i < got; ++i) {
    const float left = wav_detail::Sample(p, format_);
    p += bytesPerSample_;
    float right = left;
    if (channels_ == 2) {
      right = wav_detail::Sample(p, format_);
      p += bytesPerSample_;
    }
    stereo[2 * i] = left;
    stereo[2 * i + 1] = right;
  }
  return got;
}
