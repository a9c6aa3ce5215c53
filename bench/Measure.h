// Process CPU time, wall clock and resident memory, and the key=value result
// lines the benchmark script reads.
#pragma once

#include <cstdio>
#include <string>

struct CpuTimes {
  double user = 0;  // seconds
  double sys = 0;
  double Total() const { return user + sys; }
  CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, sys - o.sys}; }
};

// The whole process, every thread included.
CpuTimes ProcessCpu();
double WallSeconds();
// Resident set size now, in bytes.
long long ResidentBytes();

// Collects "key=value" pairs and prints them as one line beginning with "result".
class ResultLine {
 public:
  ResultLine& Add(const char* key, double value);
  ResultLine& Add(const char* key, long long value);
  ResultLine& Add(const char* key, const std::string& value);
  void Print(FILE* out = stdout) const;

 private:
  std::string text_ = "result";
};
