// SRT listeners on 127.0.0.1 (or ::1) for stream tests, stopped by their process id:
// srt-live-transmit writes what arrives to a file byte for byte and ends when
// the caller disconnects; ffmpeg's listener logs the stream id the caller sent
// (at its verbose level), remuxes what arrives and ends likewise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"
#include "UdpReceiver.h"

// Whether a UDP socket holds 127.0.0.1:port (::1:port with `ipv6`), as
// /proc/net/udp lists it. Read, not probed by a bind, so the check never takes
// the port from the listener.
inline bool UdpPortBound(uint16_t port, bool ipv6 = false) {
  char local[48];
  std::snprintf(local, sizeof local, "%s:%04X", ipv6 ? "00000000000000000000000001000000" : "0100007F", port);
  std::ifstream table(ipv6 ? "/proc/net/udp6" : "/proc/net/udp");
  for (std::string line; std::getline(table, line);)
    if (line.find(local) != std::string::npos) return true;
  return false;
}

class SrtListener {
 public:
  enum class Program { kLiveTransmit, kFfmpeg };

  // `query` is appended to the listener's URL ("&passphrase=..."); it must
  // hold no single quote. `ipv6` listens on ::1.
  explicit SrtListener(Program program, const std::string& query = "", bool ipv6 = false)
      : port_(FreeUdpPort()), ipv6_(ipv6) {
    const std::string url = std::string("srt://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" +
                            std::to_string(port_) + "?mode=listener" + query;
    std::vector<std::string> argv;
    if (program == Program::kLiveTransmit)
      // exec keeps the shell's process id, so the stop reaches the program.
      argv = {"sh", "-c", "exec srt-live-transmit -a:no -t:60 '" + url + "' file://con > " + Received()};
    else
      argv = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-v",   "verbose", "-y",  "-i",
              url,      "-map",         "0",        "-c",       "copy", "-f",      "nut", Received()};
    process_ = std::make_unique<ServerProcess>(argv, dir_.File("log"));
  }

  uint16_t Port() const { return port_; }

  // Waits at most 10 s for the listener's socket.
  bool WaitBound() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (UdpPortBound(port_, ipv6_)) return true;
      if (!process_->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits at most `seconds` for the program to end by itself (the caller has
  // disconnected), then stops it. Answers whether it ended by itself.
  bool Finish(double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (process_->Running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        process_->Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void Stop() { process_->Stop(); }
  // What arrived, and what the program wrote to stdout and stderr.
  std::string Bytes() const { return ReadFile(Received()); }
  std::string Log() const { return ReadFile(dir_.File("log")); }

 private:
  std::string Received() const { return dir_.File("received"); }

  TempDir dir_;
  uint16_t port_;
  bool ipv6_;
  std::unique_ptr<ServerProcess> process_;
};
