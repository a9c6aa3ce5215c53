// Debian's ffprobe and ffmpeg as receivers of what a stream sent: the bytes go
// in on stdin, every run is bounded in time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Subprocess.h"

constexpr double kToolSeconds = 60;

struct ProbedAudio {
  ProcessResult process;
  std::string codec;
  int rate = 0;
  int channels = 0;
};

// Value of "key=" in ffprobe's default output, or empty.
inline std::string ProbeValue(const std::string& text, const std::string& key) {
  const std::string tag = key + "=";
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    if (at == 0 || text[at - 1] == '\n')
      return text.substr(at + tag.size(), text.find('\n', at) - at - tag.size());
  return {};
}

// The first audio stream of the bytes. `input` holds options that go before
// "-i" (the format of headerless PCM, for example).
inline ProbedAudio ProbeAudio(const std::string& bytes, const std::vector<std::string>& input = {}) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char* a : {"-i", "pipe:0", "-select_streams", "a:0", "-show_entries",
                        "stream=codec_name,sample_rate,channels", "-of", "default=noprint_wrappers=1"})
    argv.push_back(a);
  ProbedAudio p;
  p.process = RunProcess(argv, kToolSeconds, bytes);
  p.codec = ProbeValue(p.process.out, "codec_name");
  p.rate = std::atoi(ProbeValue(p.process.out, "sample_rate").c_str());
  p.channels = std::atoi(ProbeValue(p.process.out, "channels").c_str());
  return p;
}

// ffprobe's view of the programs of a transport stream (service name and
// provider are its "TAG:service_name" and "TAG:service_provider").
inline ProcessResult ProbePrograms(const std::string& bytes) {
  return RunProcess(
      {"ffprobe", "-v", "error", "-i", "pipe:0", "-show_programs", "-of", "default=noprint_wrappers=1"},
      kToolSeconds, bytes);
}

struct DecodedAudio {
  ProcessResult process;
  uint64_t samples = 0;  // per channel
};

// Decodes the first audio stream as ffmpeg does with -xerror, which stops at
// the first error the demuxer or decoder reports.
inline DecodedAudio DecodeAudio(const std::string& bytes, const std::vector<std::string>& input = {}) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostats", "-v", "error", "-xerror"};
  argv.insert(argv.end(), input.begin(), input.end());
  for (const char* a : {"-i", "pipe:0", "-map", "0:a:0", "-ac", "1", "-f", "f32le", "pipe:1"})
    argv.push_back(a);
  DecodedAudio d;
  d.process = RunProcess(argv, kToolSeconds, bytes);
  d.samples = d.process.out.size() / sizeof(float);
  return d;
}
