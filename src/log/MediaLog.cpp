// Bridges that feed the media library's and the SSH library's messages into
// the module's loggers.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Streamer.h"
#include "log/Log.h"
#include "log/MediaErrorCapture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Media-library level to ours; 0 drops the line.
int MapMediaLevel(int level) {
  // Severity falls as the library's number rises, so the tests run from most to least severe and
  // the first match wins: AV_LOG_FATAL (8) gives 2, and AV_LOG_VERBOSE itself already gives 0.
  if (level <= AV_LOG_ERROR) return 2;
  if (level <= AV_LOG_WARNING) return 3;
  if (level <= AV_LOG_INFO) return 4;
  if (level < AV_LOG_VERBOSE) return 9;
  return 0;
}

bool IsStreamContext(void* context) {
  if (!context) return false;
  // A context that supports the library's logging starts with a pointer to its AVClass, so the
  // type can be read before the cast.
  const AVClass* cls = *static_cast<const AVClass**>(context);
  if (!cls || !cls->class_name) return false;
  return std::strcmp(cls->class_name, "AVFormatContext") == 0 ||
         std::strcmp(cls->class_name, "AVCodecContext") == 0;
}

// Both contexts keep the stream in their opaque pointer.
void* OpaqueOf(void* context) {
  // Makes no null checks of its own: call it only after IsStreamContext has answered true for the
  // same context.
  const AVClass* cls = *static_cast<const AVClass**>(context);
  if (std::strcmp(cls->class_name, "AVFormatContext") == 0)
    return static_cast<AVFormatContext*>(context)->opaque;
  return static_cast<AVCodecContext*>(context)->opaque;
}

}  // namespace

extern "C" void MediaLogCallback(void* context, int mediaLevel, const char* format, va_list args) {
  int level = MapMediaLevel(mediaLevel);
  // An error line is kept for the failure it may explain, also when no one logs it.
  const bool captured = mediaLevel <= AV_LOG_ERROR && MediaErrorCapture::Active();
  const bool logged = level != 0 && LogEnabled(MainLogger, level);
  if ((!captured && !logged) || !format) return;
  // Compares the unexpanded format, so one test matches whatever file name the line carries.
  if (std::strcmp(format, "Opening '%s' for %s\n") == 0) return;

  char stackBuffer[1024];
  va_list copy;
  // The first pass uses up the copy, leaving args intact for a second one.
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  std::string text;
  // vsnprintf answers the full length without the terminator: 1023 fits the buffer, 1024 takes the
  // second pass.
  if (n > 0 && static_cast<size_t>(n) < sizeof stackBuffer) {
    text.assign(stackBuffer, static_cast<size_t>(n));
  } else if (n > 0) {
    // One extra byte holds the terminator, which the last resize cuts off again.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  if (captured) MediaErrorCapture::Note(text);
  if (!logged) return;
  // Tested after Note, so a running capture still gets these lines at error level.
  if (std::strcmp(format, "Trying to remove %d samples, but the queue is empty\n") == 0 ||
      std::strcmp(format, "%d frames left in the queue on closing\n") == 0)
    return;

  std::string prefix;
  if (IsStreamContext(context) && StreamerLogName(OpaqueOf(context), prefix))
    prefix += ": ";
  else
    prefix.clear();
  LOG_DATA(level) << prefix << text;
}

void SshSessionLogCallback(void*, int priority, const char* message, void* user) {
  int level;
  if (priority <= 0)
    level = 2;
  else if (priority == 1)
    level = 8;
  else if (priority == 2)
    level = 9;
  else
    return;
  static const char kUnsupported[] = "ssh_config_parse_line: Unsupported option";
  if (priority == 1 && message && std::strncmp(message, kUnsupported, sizeof kUnsupported - 1) == 0) return;
  const std::string empty;
  // Both arms are lvalues, so the reference binds without copying the string.
  const std::string& name = user ? *static_cast<const std::string*>(user) : empty;
  LOG_MAIN(level) << name << ": " << message;
}
