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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The processes whose parent is `parent`, from /proc.
inline std::vector<pid_t> ChildProcesses(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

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
