// A program that a test starts, in a PID namespace of its own: when the
// namespace's first process ends, the kernel ends every other process in it
// (the sessions of a daemon, its workers, what a shell started) and reaps
// them before that end can be waited for. So once the wait returns, nothing
// the program started is left. Needs root.
//
// The namespace's first process is a small init of the test's own, not the
// program: a program as init would get only the signals it catches, and
// would have to reap the orphans of its sessions, which a daemon that counts
// its children takes for its own (vsftpd ends on one it does not know). The
// init forwards every signal it gets to the program, reaps the orphans, and
// ends when the program ends, passing its wait status on.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessTree.h"

namespace pidns_detail {

// The path that execvp would run: a name with a slash as it stands, else the
// first executable file of that name in PATH. Empty when there is none.
inline std::string ExecutablePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A bare clone, as fork: the test process has threads, so a child makes only
// system calls (no allocation, no lock) until it execs or ends.
inline pid_t Clone(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

inline void ReportAndExit(int fd) {
  const int e = errno;
  (void)!write(fd, &e, sizeof e);
  _exit(127);
}

// The id of the process that the namespace knows as `nsPid`, among the
// children of `parent`.
inline pid_t ChildByNamespacePid(pid_t parent, pid_t nsPid) {
  for (pid_t child : ChildProcesses(parent)) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("NSpid:", 0) == 0) {
        std::istringstream ids(line.substr(6));
        pid_t id = 0, last = 0;
        while (ids >> id) last = id;
        if (last == nsPid) return child;
      }
  }
  return -1;
}

}  // namespace pidns_detail

class PidNamespaceProcess {
 public:
  // Runs argv with the given descriptors in place: each pair is (descriptor
  // the program gets, descriptor of the caller it is a copy of).
  PidNamespaceProcess(const std::vector<std::string>& argv,
                      const std::vector<std::pair<int, int>>& descriptors) {
    using namespace pidns_detail;
    if (argv.empty()) return;
    const std::string path = ExecutablePath(argv[0]);
    if (path.empty()) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `report` carries a failed exec's errno (an exec that works closes it),
    // `status` the program's wait status from the init.
    int report[2], status[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(status, O_CLOEXEC) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    // The init takes its signals with sigwaitinfo: they are blocked from its
    // start on, so that none is lost before it waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    init_ = Clone(CLONE_NEWPID);
    if (init_ == 0) RunInit(path, args, descriptors, old, report[1], status[1]);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    close(status[1]);
    statusFd_ = status[0];
    int error = 0;
    ssize_t got = -1;
    if (init_ > 0)
      while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
    close(report[0]);
    if (init_ <= 0 || got != 0) {
      if (init_ > 0) Ended(-1);
      init_ = -1;
      return;
    }
    started_ = true;
    // The init's first child is the program: process 2 of the namespace.
    pid_ = ChildByNamespacePid(init_, 2);
  }
  PidNamespaceProcess(const PidNamespaceProcess&) = delete;
  PidNamespaceProcess& operator=(const PidNamespaceProcess&) = delete;
  ~PidNamespaceProcess() {
    if (init_ > 0) {
      KillAll();
      Ended(-1);
    }
    if (statusFd_ >= 0) close(statusFd_);
  }

  // The program's process id as the test sees it; -1 when it did not start.
  pid_t Pid() const { return init_ > 0 ? pid_ : -1; }
  bool Started() const { return started_; }

  void Signal(int signal) const {
    if (init_ > 0 && pid_ > 0) kill(pid_, signal);
  }
  // Ends the namespace at once, and every process in it.
  void KillAll() const {
    if (init_ > 0) kill(init_, SIGKILL);
  }

  // Waits at most ms (< 0: without limit) for the namespace to end; true
  // when it has.
  bool Ended(int ms) {
    if (init_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(init_, &status, ms < 0 ? 0 : WNOHANG);
      if (r == init_) {
        int program = 0;
        // The init's own status when it was killed before the program ended.
        status_ = read(statusFd_, &program, sizeof program) == sizeof program ? program : status;
        init_ = -1;
        return true;
      }
      if (r < 0 && errno != EINTR) {
        init_ = -1;
        return true;
      }
      if (ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
      if (ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The ended program's wait status (see waitpid), -1 while unknown.
  int Status() const { return status_; }

 private:
  // The namespace's init; only system calls from here on.
  [[noreturn]] static void RunInit(const std::string& path, const std::vector<char*>& args,
                                   const std::vector<std::pair<int, int>>& descriptors, const sigset_t& mask,
                                   int reportFd, int statusFd) {
    using namespace pidns_detail;
    const pid_t program = Clone(0);
    if (program == 0) {
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      for (const auto& [target, source] : descriptors)
        if (source == target ? fcntl(target, F_SETFD, 0) < 0 : dup2(source, target) < 0)
          ReportAndExit(reportFd);
      execve(path.c_str(), args.data(), environ);
      ReportAndExit(reportFd);
    }
    if (program < 0) _exit(127);
    // The init keeps nothing of the test's: no descriptor of another spawn's
    // pipes or of a test's sockets stays open with it.
    syscall(SYS_close_range, 0u, static_cast<unsigned>(statusFd) - 1, 0u);
    syscall(SYS_close_range, static_cast<unsigned>(statusFd) + 1, ~0u, 0u);
    struct sigaction reap {};
    reap.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &reap, nullptr);
    sigset_t all;
    sigfillset(&all);
    for (;;) {
      siginfo_t info;
      const int signal = sigwaitinfo(&all, &info);
      if (signal < 0) continue;
      if (signal != SIGCHLD) {
        kill(program, signal);
        continue;
      }
      int status = 0;
      for (pid_t r; (r = waitpid(-1, &status, WNOHANG)) > 0;)
        if (r == program) {
          (void)!write(statusFd, &status, sizeof status);
          _exit(0);
        }
    }
  }

  pid_t init_ = -1;
  pid_t pid_ = -1;
  int statusFd_ = -1;
  int status_ = -1;
  bool started_ = false;
};
