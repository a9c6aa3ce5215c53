// What the host prints: log lines, state changes, status texts, progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ventrix.h"

const char* StateName(int state);
bool IsFailedState(int state);

// The module's log lines, "log N: text" on stderr, or "DATA N: text" for the audio
// path and the media library. The module may log from several threads, so lines
// wait here until the host's own thread prints them between two calls; the lines
// of a call that failed are dropped, since the host's one failure line says it.
class LogPrinter {
 public:
  LogPrinter() = default;
  ~LogPrinter() { Flush(); }
  LogPrinter(const LogPrinter&) = delete;
  LogPrinter& operator=(const LogPrinter&) = delete;

  // Lines of failed calls are printed too (the user asked for a log level).
  void KeepAll(bool keep) { keepAll_ = keep; }
  // Lines above this level are dropped when flushed, unless a flush asks for more.
  void Show(int level) { shown_ = level; }
  // HostLogCallback; `user` is the printer.
  static void Callback(void* user, int level, const char* text);

  // Prints the waiting lines up to the shown level, or up to `upTo` when that is higher.
  void Flush(int upTo = 0);
  // Takes the waiting lines of a failed call away; answers the first error among them,
  // without the stream's name. `andLater`: lines that come afterwards are dropped too.
  std::string Discard(bool andLater = false);
  // As Discard, for the lines that the calling thread logged (a title request's).
  std::string DiscardOwn();
  // Drops the lines that come from now on, whatever the log level, until the next Discard.
  void Silence();
  // Error lines (level 2 and below) printed so far, those of failed calls not counted.
  int Errors() const { return errors_; }

 private:
  struct Line {
    int level;
    std::string text;
    std::thread::id thread;
  };
  void Add(int level, const char* text);
  void Print(const std::vector<Line>& lines) const;
  std::vector<Line> Take();
  // Prints the lines of a failed call when all are kept; answers their first error.
  std::string Dropped(const std::vector<Line>& lines) const;

  bool keepAll_ = false;
  int shown_ = 9;
  bool muted_ = false;
  std::mutex mutex_;
  std::vector<Line> lines_;
  int errors_ = 0;  // of the host's own thread
};

// Prints the stream's state when it changes, with the status text that came with it;
// the status of a failed state is left to the host's failure line.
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
