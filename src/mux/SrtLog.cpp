#include "mux/SrtLog.h"

#include <srt/srt.h>
#include <syslog.h>

#include <mutex>

#include "log/Log.h"

namespace {

// The library uses syslog severities.
int LevelOf(int severity) {
  switch (severity) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
      return 2;
    case LOG_WARNING:
      return 3;
    case LOG_NOTICE:
      return 4;
    default:
      return 9;
  }
}

// The handler runs on the library's threads too; the line names no stream,
// since the library does not tell which socket it speaks of.
void SrtLogHandler(void*, int severity, const char*, int, const char*, const char* message) {
  if (!message) return;
  // Without the header fields the message still starts with their separator.
  if (message[0] == ':' && message[1] == ' ') message += 2;
  LOG_DATA(LevelOf(severity)) << "SRT: " << message;
}

}  // namespace

void SrtLog_Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, &SrtLogHandler);
  });
}
