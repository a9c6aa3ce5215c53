/*
 * Carries log messages from the code that writes them to a callback of the host. A LogRecord
 * collects its text as wide characters through the stream operators; a Logger drops records above
 * its threshold and passes the rest to its sinks, where HostLogSink turns the text into UTF-8 and
 * calls the host. The two loggers come into being with the first SetLogCallback, so the global
 * pointers are null until then and SetLogLevel has no effect.
 */
#include "log/Log.h"

#include <cstdio>
#include <cwchar>

#include "core/NameTables.h"
#include "platform/Text.h"

Logger* MainLogger = nullptr;
Logger* DataLogger = nullptr;

namespace {

// One binding serves both sinks; the host tells data messages apart by the flag in the level. A
// null callback silences them.
struct HostBinding {
  HostLogCallback callback = nullptr;
  void* user = nullptr;
};
HostBinding g_host;

}  // namespace

LogRecord::LogRecord(int level, const char* func, uint64_t line, const char* file, const void* object)
    : level_(level),
      threadId_(CurrentThreadId()),
      object_(object),
      line_(line),
      func_(func ? func : ""),
      file_(file ? file : "") {
  CurrentUnixTime(seconds_, micros_);
}

// The pointer refers to a copy kept in the record, so it is valid until the next call or the
// record's end.
const wchar_t* LogRecord::GetMessageText() const {
  messageCopy_ = message_;
  return messageCopy_.c_str();
}

// Cuts the bare name out of a full signature: "int Foo::Bar(int)" gives "Foo::Bar". Text without a
// parenthesis is returned whole.
const char* LogRecord::GetFunc() const {
  std::string text(func_);
  auto paren = text.find('(');
  if (paren == std::string::npos) {
    funcName_ = text;
  } else {
    auto blank = text.rfind(' ', paren);
    size_t begin = blank == std::string::npos ? 0 : blank + 1;
    funcName_ = text.substr(begin, paren - begin);
  }
  return funcName_.c_str();
}

LogRecord& LogRecord::AppendUtf8(const char* text) {
  if (!text) text = "(null)";
  message_ += Utf8ToWide(text);
  return *this;
}

LogRecord& LogRecord::AppendUtf8(const std::string& text) {
  message_ += Utf8ToWide(text);
  return *this;
}

LogRecord& LogRecord::AppendEncoderKind(int kind) {
  return AppendUtf8(EncoderKindName(static_cast<unsigned>(kind)));
}

LogRecord& LogRecord::operator<<(char c) {
  // Without the unsigned step, a char above 0x7F could be negative and widen to a wrong code.
  message_ += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return *this;
}

LogRecord& LogRecord::operator<<(int value) { return *this << static_cast<long long>(value); }
LogRecord& LogRecord::operator<<(unsigned value) { return *this << static_cast<unsigned long long>(value); }
LogRecord& LogRecord::operator<<(long value) { return *this << static_cast<long long>(value); }
LogRecord& LogRecord::operator<<(unsigned long value) {
  return *this << static_cast<unsigned long long>(value);
}

LogRecord& LogRecord::operator<<(long long value) {
  message_ += std::to_wstring(value);
  return *this;
}

LogRecord& LogRecord::operator<<(unsigned long long value) {
  message_ += std::to_wstring(value);
  return *this;
}

LogRecord& LogRecord::operator<<(double value) {
  // The default form of a stream: six significant digits, %g style.
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%g", value);
  message_ += buffer;
  return *this;
}

LogRecord& LogRecord::operator<<(const void* pointer) {
  wchar_t buffer[32];
  std::swprintf(buffer, 32, L"%p", pointer);
  message_ += buffer;
  return *this;
}

// Clears the global pointers that refer to this logger, so that later null checks catch its
// absence.
Logger::~Logger() {
  sinks.clear();
  if (MainLogger == this) MainLogger = nullptr;
  if (DataLogger == this) DataLogger = nullptr;
}

void Logger::Write(const LogRecord& record) {
  // Higher numbers mean less important records; a level equal to the threshold still passes.
  if (record.GetLevel() > threshold) return;
  WriteToSinks(record);
}

void HostLogSink::Write(const LogRecord& record) {
  HostLogCallback callback = g_host.callback;
  if (!callback) return;
  std::string text;
  WideToUtf8Append(record.GetMessageText(), text);
  callback(g_host.user, record.GetLevel() | flag_, text.c_str());
}

namespace {

// Both loggers and their sinks live from the first SetLogCallback until unload.
struct LogGlobals {
  // Declared before the loggers, which hold plain pointers to them, so the sinks are destroyed
  // after the loggers.
  HostLogSink mainSink{0};
  HostLogSink dataSink{VENTRIX_LOG_DATA_FLAG};
  Logger main;
  Logger data;
  LogGlobals() {
    main.sinks.push_back(&mainSink);
    data.sinks.push_back(&dataSink);
    MainLogger = &main;
    DataLogger = &data;
  }
};

}  // namespace

void SetLogCallback(HostLogCallback callback, void* user) {
  static LogGlobals globals;
  (void)globals;
  g_host.user = user;
  g_host.callback = callback;
}

void SetLogLevel(int level) {
  if (MainLogger) MainLogger->threshold = level;
  if (DataLogger) DataLogger->threshold = level;
}
