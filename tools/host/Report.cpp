#include "Report.h"

#include <cstdio>
#include <cstring>
#include <iterator>

const char* StateName(int state) {
  static const char* const kNames[] = {
      "STATE_IDLE",      "STATE_ENCODER_SET", "STATE_PREPARED",       "STATE_CONNECTING", "STATE_CONNECTED",
      "STATE_STREAMING", "STATE_STOPPING",    "STATE_PREPARE_FAILED", "STATE_FAILED",     "STATE_CONGESTED"};
  return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "STATE_?";
}

void PrintLogLine(void*, int level, const char* text) {
  if (!text) text = "";
  // Media-library lines end in their own newline.
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  // One call per line: the module may log from several threads at once.
  std::fprintf(stderr, "%s %d: %.*s\n", level & VENTRIX_LOG_DATA_FLAG ? "DATA" : "log",
               level & ~VENTRIX_LOG_DATA_FLAG, static_cast<int>(length), text);
}

int StateWatch::Poll() {
  const int state = api_.GetState(h_);
  if (state == state_) return state;
  state_ = state;
  std::printf("state: %s\n", StateName(state));
  // The status text is read only on a change: it is copied on every call.
  std::string status = StatusText();
  if (!status.empty() && status != status_) std::printf("status: %s\n", status.c_str());
  status_ = status;
  std::fflush(stdout);
  return state;
}

std::string StateWatch::StatusText() const {
  const char* text = api_.GetStatusText(h_);
  return text ? text : "";
}

void ProgressLine::Poll(double seconds, int state) {
  if (quiet_ || Clock::now() < next_) return;
  next_ += kPeriod;
  if (duration_ > 0)
    std::printf("progress: %.1f s of %.1f s pushed, %s\n", seconds, duration_, StateName(state));
  else
    std::printf("progress: %.1f s pushed, %s\n", seconds, StateName(state));
  std::fflush(stdout);
}
