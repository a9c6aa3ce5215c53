// A program that a test starts, in a PID namespace of its own: when the
// namespace's first process ends, the kernel ends every other process in it
// (the sessions of a daemon, its workers, what a shell started) and reaps
// them before that end can be waited for. So once the wait returns, nothing
// the program started is left. The namespace has a /proc of its own, in a
// mount namespace of its own: a mount that the test makes after the start is
// not seen there. Needs root.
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
#include <sys/mount.h>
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

// The children's side makes bare system calls only: the test process has
// threads, whose locks (the allocator's, a sanitizer's) a child would find
// taken, so it allocates nothing and goes past no wrapper that a sanitizer
// intercepts until it execs or ends.
inline long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return syscall(number, a, b, c, d, 0L);
}

// As fork.
inline pid_t Clone(unsigned long flags) { return static_cast<pid_t>(Sys(SYS_clone, flags | SIGCHLD)); }

// The kernel's signal set: one bit per signal.
constexpr long kSigsetBytes = 8;

[[noreturn]] inline void Exit(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

[[noreturn]] inline void ReportAndExit(int fd) {
  const int e = errno;
  Sys(SYS_write, fd, reinterpret_cast<long>(&e), sizeof e);
  Exit(127);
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
    // The init takes its signals with a wait for them: they are blocked from its
    // start on, so that none is lost before it waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    init_ = Clone(CLONE_NEWPID | CLONE_NEWNS);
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
  // The namespace's init; only bare system calls from here on.
  [[noreturn]] static void RunInit(const std::string& path, const std::vector<char*>& args,
                                   const std::vector<std::pair<int, int>>& descriptors, const sigset_t& mask,
                                   int reportFd, int statusFd) {
    using namespace pidns_detail;
    // A /proc of the namespace's own, as a program sees its ids: a sanitizer's
    // leak check reads /proc/<its id>/task. Mounted in a mount namespace of its
    // own that takes no mount back from the test's (a later mount of the test
    // is not seen either).
    Sys(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_SLAVE);
    Sys(SYS_mount, reinterpret_cast<long>("proc"), reinterpret_cast<long>("/proc"),
        reinterpret_cast<long>("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC);
    const pid_t program = Clone(0);
    if (program == 0) {
      Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kSigsetBytes);
      for (const auto& [target, source] : descriptors)
        if (source == target ? Sys(SYS_fcntl, target, F_SETFD, 0) < 0 : Sys(SYS_dup2, source, target) < 0)
          ReportAndExit(reportFd);
      Sys(SYS_execve, reinterpret_cast<long>(path.c_str()), reinterpret_cast<long>(args.data()),
          reinterpret_cast<long>(environ));
      ReportAndExit(reportFd);
    }
    if (program < 0) Exit(127);
    // The init keeps nothing of the test's: no descriptor of another spawn's
    // pipes or of a test's sockets stays open with it.
    Sys(SYS_close_range, 0, statusFd - 1, 0);
    Sys(SYS_close_range, statusFd + 1, ~0u, 0);
    // SIGCHLD at its default, so that ended children wait to be reaped
    // (sa_handler, sa_flags, sa_restorer, sa_mask).
    const long reap[4] = {reinterpret_cast<long>(SIG_DFL), 0, 0, 0};
    Sys(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(reap), 0, kSigsetBytes);
    const unsigned long all = ~0ul;
    for (;;) {
      siginfo_t info;
      const long signal = Sys(SYS_rt_sigtimedwait, reinterpret_cast<long>(&all),
                              reinterpret_cast<long>(&info), 0, kSigsetBytes);
      if (signal < 0) continue;
      if (signal != SIGCHLD) {
        Sys(SYS_kill, program, signal);
        continue;
      }
      int status = 0;
      for (long r; (r = Sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0)) > 0;)
        if (r == program) {
          Sys(SYS_write, statusFd, reinterpret_cast<long>(&status), sizeof status);
          Exit(0);
        }
    }
  }

  pid_t init_ = -1;
  pid_t pid_ = -1;
  int statusFd_ = -1;
  int status_ = -1;
  bool started_ = false;
};
