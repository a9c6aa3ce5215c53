// What the host prints: log lines, state changes, status texts, progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ventrix.h"

const char* StateName(int state);

// HostLogCallback: one line on stderr, "log N: text", or "DATA N: text" for the audio path.
void PrintLogLine(void* user, int level, const char* text);

// Prints the stream's state when it changes, with the status text that came with it.
class StateWatch {
 public:
  StateWatch(const ModuleApi& api, StreamHandle* h) : api_(api), h_(h) {}
  // Answers the current state.
  int Poll();
  std::string StatusText() const;

 private:
  const ModuleApi& api_;
  StreamHandle* h_;
  int state_ = -1;
  std::string status_;
};

// A line every few seconds of wall-clock time while audio is pushed.
class ProgressLine {
 public:
  ProgressLine(bool quiet, double duration)
      : quiet_(quiet), duration_(duration), next_(Clock::now() + kPeriod) {}
  void Poll(double seconds, int state);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{5};
  bool quiet_;
  double duration_;
  Clock::time_point next_;
};
