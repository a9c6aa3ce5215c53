// A server program that a test keeps running while it needs it: started with
// its output in a log file, stopped by its process id (SIGTERM, a bounded wait,
// then SIGKILL), and always reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class ServerProcess {
 public:
  // Output goes to logPath (appended).
  ServerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  pid_t Pid() const { return pid_; }

  bool Running() {
    if (pid_ > 0 && !Reaped(0)) return true;
    pid_ = -1;
    return false;
  }

  // Waits at most ms for the program to end by itself; true when it has.
  bool Ended(int ms) { return pid_ <= 0 || Reaped(ms); }
  // The wait status of the ended program (see waitpid), -1 while unknown.
  int Status() const { return status_; }

  void Stop(int graceMs = 3000) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!Reaped(graceMs)) {
      kill(pid_, SIGKILL);
      Reaped(5000);
    }
    pid_ = -1;
  }

 private:
  // Waits at most ms for the program to end.
  bool Reaped(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) status_ = status;
      if (r == pid_ || r < 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
};
