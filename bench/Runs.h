// The benchmark runs of ventrix-bench, one per file. Each answers the exit code:
// 0 done, 1 failed, 2 bad flags, 3 the module has no stream of that protocol kind.
#pragma once

#include <map>
#include <string>

#include "Module.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotBuilt = 3;

// --name value pairs of the command line.
class Args {
 public:
  // Answers an error text, empty on success.
  std::string Parse(int argc, char** argv, int first);
  std::string Text(const std::string& name, const std::string& fallback = {}) const;
  double Number(const std::string& name, double fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

int Fail(int code, const std::string& text);

int FloorRun(const Module& module, const Args& args);
int DeliverRun(const Module& module, const Args& args);
int ScaleRun(const Module& module, const Args& args);
int IdleRun(const Module& module, const Args& args);
