// One stream from CreateStream to DestroyStream, with the audio pushed in between.
#pragma once

#include <string>

#include "Flags.h"
#include "Report.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Prints a usage error; answers kExitUsage.
int ReportUsage(const std::string& text);

// Answers the process exit code. The module's log lines go through `log`, which
// must outlive the module.
int RunStream(const HostConfig& config, LogPrinter& log);
