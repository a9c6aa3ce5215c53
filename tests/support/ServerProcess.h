// A server program that a test keeps running while it needs it: started with
// its output in a log file, in a PID namespace of its own, stopped by its
// process id (SIGTERM, a bounded wait, then SIGKILL), and always reaped. Its
// end ends every process it started, its sessions and workers included, and
// Stop returns once they are all gone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "PidNamespaceSpawn.h"

class ServerProcess {
 public:
  // Output goes to logPath (appended).
  ServerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0)
      process_ = std::make_unique<PidNamespaceProcess>(
          argv, std::vector<std::pair<int, int>>{{0, in}, {1, out}, {2, out}});
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  bool Running() { return process_ && !process_->Ended(0); }

  // Waits at most ms for the program to end by itself; true when it has.
  bool Ended(int ms) { return !process_ || process_->Ended(ms); }
  // The wait status of the ended program (see waitpid), -1 while unknown.
  int Status() const { return process_ ? process_->Status() : -1; }

  void Stop(int graceMs = 3000) {
    if (!process_ || process_->Ended(0)) return;
    process_->Signal(SIGTERM);
    if (!process_->Ended(graceMs)) {
      process_->KillAll();
      process_->Ended(-1);
    }
  }

 private:
  std::unique_ptr<PidNamespaceProcess> process_;
};
