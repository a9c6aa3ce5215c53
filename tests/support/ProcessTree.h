// The processes below a process that a test started, read from /proc: its
// children, and a snapshot of the whole tree that can be looked up again once
// the root has ended, to see whether any of it outlived the root (a daemon's
// sessions, reparented to init, each holding a port of the tests' range).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// What /proc/<pid>/stat says of a process: its parent and its start time
// (which tells it from a later process of the same id).
struct ProcessStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long started = 0;
};

inline bool ReadProcessStat(pid_t pid, ProcessStat& stat) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "pid (command) state ppid ...": the command may hold blanks and parentheses.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  char state = 0;
  rest >> state >> stat.ppid;
  // Fields 5 to 21, then the start time (field 22).
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  stat.pid = pid;
  return static_cast<bool>(rest >> stat.started);
}

inline std::vector<ProcessStat> AllProcesses() {
  std::vector<ProcessStat> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessStat stat;
    if (ReadProcessStat(std::stoi(name), stat)) all.push_back(stat);
  }
  return all;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> ChildProcesses(pid_t parent) {
  std::vector<pid_t> children;
  for (const ProcessStat& p : AllProcesses())
    if (p.ppid == parent) children.push_back(p.pid);
  return children;
}

class ProcessTree {
 public:
  // Takes `root` and every process below it as they are now.
  explicit ProcessTree(pid_t root) {
    const std::vector<ProcessStat> all = AllProcesses();
    for (const ProcessStat& p : all)
      if (p.pid == root) members_.push_back(p);
    for (size_t i = 0; i < members_.size(); ++i)
      for (const ProcessStat& p : all)
        if (p.ppid == members_[i].pid) members_.push_back(p);
  }

  size_t Size() const { return members_.size(); }

  // Those of the snapshot that still run (or wait to be reaped), as
  // "pid command line" for failure messages.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (const ProcessStat& p : members_) {
      ProcessStat now;
      if (!ReadProcessStat(p.pid, now) || now.started != p.started) continue;
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
      std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::replace(command.begin(), command.end(), '\0', ' ');
      left.push_back(std::to_string(p.pid) + " " + command);
    }
    return left;
  }

 private:
  std::vector<ProcessStat> members_;
};

// Stops a test's peer (a fixture with Pid and Stop) and lists what of it was
// left running: empty when its end took every process it had started.
template <class Peer>
std::vector<std::string> StopAndListLeft(Peer& peer) {
  const ProcessTree tree(peer.Pid());
  peer.Stop();
  return tree.Left();
}
