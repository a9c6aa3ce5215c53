// Debian's ffmpeg as a server that a stream publishes to (RTMP "-listen 1",
// RTSP "-rtsp_flags listen"): it copies what it receives into a file, and the
// test probes that file once ffmpeg has ended. Its listening socket is found
// in /proc/net/tcp, so no probe connection uses up its single accept.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FfTools.h"
#include "ServerProcess.h"
#include "TempDir.h"

// Whether a socket listens on 127.0.0.1 (or any address) at the TCP port.
inline bool TcpListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned slot, localIp, localPort, remoteIp, remotePort, st;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &localIp, &localPort, &remoteIp, &remotePort,
                    &st) != 6)
      continue;
    // State 0A is LISTEN; addresses are in network order read as host words.
    if (st == 0x0A && localPort == port && (localIp == 0x0100007F || localIp == 0)) return true;
  }
  return false;
}

class FfmpegListener {
 public:
  // `input` are the options before "-i" and the URL; the copy goes to `outName`
  // in a folder of its own.
  FfmpegListener(const std::vector<std::string>& input, const std::string& url, const std::string& outName)
      : out_(dir_.File(outName)), log_(dir_.File("ffmpeg.log")) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-y", "-v", "info"};
    argv.insert(argv.end(), input.begin(), input.end());
    for (const std::string& a : {std::string("-i"), url, std::string("-c"), std::string("copy"), out_})
      argv.push_back(a);
    server_ = std::make_unique<ServerProcess>(argv, log_);
  }

  // Waits until ffmpeg listens on the port; false when it ended or the time passed.
  bool WaitListening(uint16_t port, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (TcpListening(port)) return true;
      if (!server_->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until any program listens on the port.
  static bool WaitPort(uint16_t port, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!TcpListening(port)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Waits for ffmpeg to end by itself (the publisher left); stops it otherwise.
  bool WaitEnded(int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!server_->Running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_->Stop();
    return false;
  }

  const std::string& OutputPath() const { return out_; }
  // The server's process id, for the faults a test makes on it.
  pid_t Pid() const { return server_->Pid(); }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // ffprobe's view of the copy: the format with its tags and the first audio
  // stream, each key once.
  ProcessResult Probe() const {
    return RunProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                       "format=format_name,duration:format_tags:stream=codec_name,sample_rate,channels",
                       "-of", "default=noprint_wrappers=1", out_},
                      kToolSeconds);
  }

 private:
  TempDir dir_;
  std::string out_, log_;
  std::unique_ptr<ServerProcess> server_;
};
