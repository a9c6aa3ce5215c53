// LibraryStart: the process-wide start and stop of one library that a storage
// back-end uses, each run at most once in turn, under a lock of its own.
#pragma once

#include <mutex>

class LibraryStart {
 public:
  // Runs `start` unless the library is started; its true answer marks it started.
  template <typename StartFunction>
  bool Start(StartFunction start) {
    std::lock_guard lock(mutex_);
    if (started_) return true;
    started_ = start();
    return started_;
  }
  // Runs `stop` when the library is started.
  template <typename StopFunction>
  void Stop(StopFunction stop) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    stop();
    started_ = false;
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
};
