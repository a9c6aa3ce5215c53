// Example host: loads the module by path and streams a tone or a WAV file to one
// destination, driving the module only through its operation table.
#include <cstdio>
#include <string>
#include <vector>

#include "Flags.h"
#include "Module.h"
#include "StreamRun.h"

int main(int argc, char** argv) {
  std::vector<FlagUse> uses;
  if (std::string error = SplitFlags(argc, argv, uses); !error.empty()) return ReportUsage(error);
  if (HelpRequested(uses)) {
    PrintHelp(stdout);
    return kExitOk;
  }
  // Before the module, which may log until it is unloaded.
  LogPrinter log;
  Module module;
  // A --module the user named is the user's to mend; the built one missing is the build's fault.
  const char* modulePath = ModulePathOf(uses);
  if (std::string error = module.Load(modulePath ? modulePath : VENTRIX_DEFAULT_MODULE); !error.empty()) {
    if (modulePath) return ReportUsage("--module: " + error);
    std::fprintf(stderr, "ventrix-host: %s\n", error.c_str());
    return kExitFailed;
  }
  HostConfig config;
  config.api = &module.Api();
  config.api->GetDefaultSettings(&config.defaults);
  config.defaults.bitrate = kDefaultBitrate;
  config.settings = config.defaults;
  if (std::string error = ApplyFlags(uses, config); !error.empty()) return ReportUsage(error);
  log.KeepAll(config.logLevelGiven);
  log.Show(config.logLevel);
  return RunStream(config, log);
}
