// Collects the module's log lines as the host receives them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"

// From construction to destruction a LogCapture receives the log lines itself; the callback stores
// them under the same mutex the readers take, so a test can look while other threads log.
struct LogLineSeen {
  int level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(int level = 9) {
    SetLogCallback(&LogCapture::Callback, this);
    SetLogLevel(level);
  }
  // The registered callback holds this object's address, so it is withdrawn before the members go.
  ~LogCapture() {
    SetLogLevel(0);
    SetLogCallback(nullptr, nullptr);
  }
  std::vector<LogLineSeen> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& piece) {
    // Lines() locks the non-recursive mutex itself, so this method must not hold it.
    for (auto& l : Lines())
      if (l.text.find(piece) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void Callback(void* user, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, text});
  }
  std::mutex mutex_;
  std::vector<LogLineSeen> lines_;
};
