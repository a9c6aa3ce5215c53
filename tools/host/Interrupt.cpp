#include "Interrupt.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kPollingPause{5};

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) { g_interrupted.store(true); }

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  // SA_RESETHAND: a second Ctrl-C ends a host whose Close hangs on a dead server.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A peer that goes away must show up as a failed send, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted.load(); }

int TimeoutAtDeadline(void* user, int polling) {
  // A polling loop of the module calls again at once: this is its pause.
  if (polling == 1) std::this_thread::sleep_for(kPollingPause);
  auto* deadline = static_cast<Deadline*>(user);
  if (!deadline) return Interrupted();
  const auto now = std::chrono::steady_clock::now();
  if (Interrupted()) {
    if (!deadline->interruptSeen) deadline->interruptSeen = now;
    if (now - *deadline->interruptSeen >= deadline->interruptGrace) return 1;
  }
  return deadline->limited && now >= deadline->end;
}
