// A stalled server for the tests: SIGSTOP on a process that the test started
// and on every process below it (the session processes of sshd and vsftpd),
// SIGCONT for each of them again when the stall ends. A stall that a test
// forgets to end is ended after a give-up time, so a back-end that waits
// without limit fails its test instead of hanging the suite.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessTree.h"

class PeerStall {
 public:
  explicit PeerStall(pid_t root, std::chrono::seconds giveUp = std::chrono::seconds(60)) {
    if (root <= 0) return;
    // The root first, so that it forks no new session while the rest is stopped.
    StopOne(root);
    for (size_t i = 0; i < stopped_.size(); ++i)
      for (pid_t child : ChildProcesses(stopped_[i])) StopOne(child);
    watchdog_ = std::thread([this, giveUp] {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, giveUp, [this] { return resumed_; })) ResumeLocked();
    });
  }
  PeerStall(const PeerStall&) = delete;
  PeerStall& operator=(const PeerStall&) = delete;
  ~PeerStall() {
    Resume();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // How many processes were stopped (0: the stall did not take).
  size_t Count() const { return stopped_.size(); }

  void Resume() {
    std::lock_guard lock(mutex_);
    ResumeLocked();
    ended_.notify_all();
  }

 private:
  void StopOne(pid_t pid) {
    if (std::find(stopped_.begin(), stopped_.end(), pid) != stopped_.end()) return;
    if (kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
  void ResumeLocked() {
    if (resumed_) return;
    resumed_ = true;
    for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) kill(*it, SIGCONT);
  }

  std::vector<pid_t> stopped_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool resumed_ = false;
  std::thread watchdog_;
};

// Seconds since `start`, for the bounds that the tests assert.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
