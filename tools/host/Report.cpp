/*
 * Turns the module's log callbacks, stream states and push progress into console text. Log lines
 * go in through Callback and Add under a mutex, wait in a shared vector, and leave either by
 * Flush, which prints and counts them, or by a discard, which boils them down to one error text.
 * Printing happens after the lock is released, so slow output does not hold up a thread that is
 * logging. The state and progress printers take no lock and keep their memory between polls.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace {
constexpr int kErrorLevel = 2;
}  // namespace

const char* StateName(int state) {
  static const char* const kNames[] = {
      "STATE_IDLE",      "STATE_ENCODER_SET", "STATE_PREPARED",       "STATE_CONNECTING", "STATE_CONNECTED",
      "STATE_STREAMING", "STATE_STOPPING",    "STATE_PREPARE_FAILED", "STATE_FAILED",     "STATE_CONGESTED"};
  // The table is indexed by the state's value, so its order must follow the state constants; -1 or
  // 10 gives "STATE_?".
  return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "STATE_?";
}

bool IsFailedState(int state) { return state == STATE_FAILED || state == STATE_PREPARE_FAILED; }

void LogPrinter::Callback(void* user, int level, const char* text) {
  static_cast<LogPrinter*>(user)->Add(level, text ? text : "");
}

void LogPrinter::Add(int level, const char* text) {
  // Media-library lines end in their own newline.
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::lock_guard lock(mutex_);
  if (!muted_) lines_.push_back({level, std::string(text, length), std::this_thread::get_id()});
}

std::vector<LogPrinter::Line> LogPrinter::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

void LogPrinter::Print(const std::vector<Line>& lines) const {
  for (const Line& line : lines)
    std::fprintf(stderr, "%s %d: %s\n", line.level & VENTRIX_LOG_DATA_FLAG ? "DATA" : "log",
                 line.level & ~VENTRIX_LOG_DATA_FLAG, line.text.c_str());
  std::fflush(stderr);
}

void LogPrinter::Flush(int upTo) {
  std::vector<Line> lines = Take();
  // With shown_ at 9, Flush(0) keeps levels up to 9; with shown_ at 1, Flush(2) raises the limit
  // to 2 for this call.
  const int limit = std::max(upTo, shown_);
  std::erase_if(lines, [limit](const Line& line) { return (line.level & ~VENTRIX_LOG_DATA_FLAG) > limit; });
  // Counting comes after the filter, so an error line above the limit is neither printed nor
  // counted.
  for (const Line& line : lines) errors_ += (line.level & ~VENTRIX_LOG_DATA_FLAG) <= kErrorLevel;
  Print(lines);
}

std::string LogPrinter::Discard(bool andLater) {
  std::vector<Line> lines;
  {
    std::lock_guard lock(mutex_);
    lines = std::exchange(lines_, {});
    // Set on each call, so a plain Discard() also ends an earlier Silence().
    muted_ = andLater && !keepAll_;
  }
  return Dropped(lines);
}

void LogPrinter::Silence() {
  std::lock_guard lock(mutex_);
  muted_ = true;
}

std::string LogPrinter::DiscardOwn() {
  std::vector<Line> own;
  {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    for (auto& line : lines_)
      if (line.thread == self) own.push_back(std::move(line));
    // Moving a line out empties its text but leaves its thread id, so the match still works here.
    std::erase_if(lines_, [self](const Line& line) { return line.thread == self; });
  }
  return Dropped(own);
}

std::string LogPrinter::Dropped(const std::vector<Line>& lines) const {
  if (keepAll_) Print(lines);
  for (const Line& line : lines) {
    if ((line.level & ~VENTRIX_LOG_DATA_FLAG) > kErrorLevel) continue;
    // "name [protocol encoder]: text": the user knows which stream it is.
    const size_t bracket = line.text.find("]: ");
    // "host [rtp opus]: bind failed" gives "bind failed"; a line without both marks in that order
    // is returned whole.
    return bracket != std::string::npos && line.text.find(" [") < bracket ? line.text.substr(bracket + 3)
                                                                          : line.text;
  }
  return {};
}

int StateWatch::Poll() {
  const int state = api_.GetState(h_);
  // state_ starts at -1, so the first real state counts as a change.
  if (state == state_) return state;
  state_ = state;
  std::printf("state: %s\n", StateName(state));
  // The status text is read only on a change: it is copied on every call.
  std::string status = StatusText();
  if (!status.empty() && status != status_ && !IsFailedState(state))
    std::printf("status: %s\n", status.c_str());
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
  // Stepping from the old due time keeps the 5 s grid: a first poll at 12 s moves it to 10 s, so
  // the next poll prints again.
  next_ += kPeriod;
  if (duration_ > 0)
    std::printf("progress: %.1f s of %.1f s pushed, %s\n", seconds, duration_, StateName(state));
  else
    std::printf("progress: %.1f s pushed, %s\n", seconds, StateName(state));
  std::fflush(stdout);
}
