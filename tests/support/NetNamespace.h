// A network namespace of the test's own (made with `ip netns add`, removed in
// the destructor) with its loopback up and a multicast route over it, so that
// multicast tests neither depend on nor disturb the machine's interfaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "Subprocess.h"

class NetNamespace {
 public:
  NetNamespace() : name_("ventrix-test-" + std::to_string(getpid())) {
    if (!ProgramAvailable("ip")) {
      error_ = "the ip program is not installed";
      return;
    }
    ProcessResult made = RunProcess({"ip", "netns", "add", name_}, 10);
    if (!made.Ok()) {
      error_ = "cannot make a network namespace here (needs root or CAP_SYS_ADMIN): ip netns add: " +
               made.Describe();
      return;
    }
    made_ = true;
    for (std::vector<std::string> step :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}}) {
      step.insert(step.begin(), {"ip", "netns", "exec", name_});
      ProcessResult r = RunProcess(step, 10);
      if (!r.Ok()) {
        error_ = step[4] + " " + step[5] + ": " + r.Describe();
        return;
      }
    }
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace() {
    if (made_) RunProcess({"ip", "netns", "del", name_}, 10);
  }

  // Empty when the namespace is ready, else what is missing for it, for
  // PREREQUISITE_MISSING().
  const std::string& Error() const { return error_; }

  // Runs `body` on a thread of its own that has entered the namespace: the
  // sockets it opens live there. Answers false when the thread could not enter.
  bool RunInside(const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
      const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) body();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool made_ = false;
  std::string error_;
};

// Whether the calling thread's namespace lists the IPv4 group as joined on any
// interface (/proc prints the address as a hexadecimal word of its bytes in
// network order).
inline bool GroupJoined(const std::string& group) {
  in_addr a{};
  if (inet_pton(AF_INET, group.c_str(), &a) != 1) return false;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  std::ifstream igmp("/proc/thread-self/net/igmp");
  std::string line;
  while (std::getline(igmp, line))
    if (line.find(hex) != std::string::npos) return true;
  return false;
}
