// The process's resident memory, for tests that retry an operation many times.
#pragma once

#include <unistd.h>

#include <fstream>

inline long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
