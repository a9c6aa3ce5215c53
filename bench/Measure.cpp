/*
 * Reads CPU time, a clock and resident memory from the system, and gathers results in one string.
 * The numeric Add overloads format their value and hand it to the string overload, which alone
 * appends to the line.
 */
#include "Measure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace {
double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
}  // namespace

CpuTimes ProcessCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {Seconds(usage.ru_utime), Seconds(usage.ru_stime)};
}

double WallSeconds() {
  using Clock = std::chrono::steady_clock;
  // The steady clock has an arbitrary zero, so only the difference of two readings means anything.
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  // The kernel counts in pages, total size first and resident second.
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

ResultLine& ResultLine::Add(const char* key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return Add(key, std::string(text));
}

ResultLine& ResultLine::Add(const char* key, long long value) { return Add(key, std::to_string(value)); }

ResultLine& ResultLine::Add(const char* key, const std::string& value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

void ResultLine::Print(FILE* out) const {
  std::fprintf(out, "%s\n", text_.c_str());
  std::fflush(out);
}
