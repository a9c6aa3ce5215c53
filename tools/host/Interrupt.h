// SIGINT and SIGTERM ask the run to stop; the module's waits end through the
// TimeoutCallback below.
#pragma once

#include <chrono>
#include <optional>

// Installs the handlers: the first signal sets the flag, a second one ends the process.
void InstallInterruptHandlers();
bool Interrupted();

// User data of TimeoutAtDeadline; without a limit only an interrupt ends the wait.
struct Deadline {
  bool limited = false;
  std::chrono::steady_clock::time_point end;
  // Time an interrupted wait still gets: zero for a connect; a push gets long enough to
  // finish the packet under way, so an interrupt ends the stream cleanly, while a send
  // that hangs is still ended.
  std::chrono::steady_clock::duration interruptGrace{};
  std::optional<std::chrono::steady_clock::time_point> interruptSeen;
};

// TimeoutCallback: answers 1 past the deadline or the grace after an interrupt
// (user: a Deadline, or null for one without limit or grace).
int TimeoutAtDeadline(void* user, int polling);
