// Log records, loggers and the host sink. A logging site goes through LOG_MAIN
// or LOG_DATA, which test the logger and its threshold before anything is
// built, so a line below the threshold costs no allocation and no clock read.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ventrix.h"

class LogRecord {
 public:
  LogRecord(int level, const char* func, uint64_t line, const char* file, const void* object);
  explicit LogRecord(int level, uint64_t line = 0) : LogRecord(level, "", line, "", nullptr) {}
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  virtual std::pair<int64_t, int32_t> GetTime() const { return {seconds_, micros_}; }
  virtual int GetLevel() const { return level_; }
  virtual uint32_t GetThreadId() const { return threadId_; }
  virtual const void* GetObjectPtr() const { return object_; }
  virtual uint64_t GetLine() const { return line_; }
  virtual const wchar_t* GetMessageText() const;
  virtual const char* GetFunc() const;
  virtual const char* GetFile() const { return file_; }
  virtual ~LogRecord() = default;

  // A null piece is written as "(null)".
  LogRecord& AppendUtf8(const char* text);
  LogRecord& AppendUtf8(const std::string& text);
  LogRecord& AppendEncoderKind(int kind);

  LogRecord& operator<<(const char* text) { return AppendUtf8(text); }
  LogRecord& operator<<(const std::string& text) { return AppendUtf8(text); }
  LogRecord& operator<<(char c);
  LogRecord& operator<<(bool value) { return *this << static_cast<int>(value); }
  LogRecord& operator<<(int value);
  LogRecord& operator<<(unsigned value);
  LogRecord& operator<<(long value);
  LogRecord& operator<<(unsigned long value);
  LogRecord& operator<<(long long value);
  LogRecord& operator<<(unsigned long long value);
  LogRecord& operator<<(double value);
  LogRecord& operator<<(const void* pointer);

 private:
  int64_t seconds_ = 0;
  int32_t micros_ = 0;
  int level_;
  uint32_t threadId_;
  const void* object_;
  uint64_t line_;
  std::wstring message_;
  const char* func_;
  const char* file_;
  mutable std::string funcName_;
  mutable std::wstring messageCopy_;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

class Logger : public LogSink {
 public:
  ~Logger() override;
  void Write(const LogRecord& record) override;
  // Passes the record to every sink, for sites that checked the threshold already.
  void WriteToSinks(const LogRecord& record) const {
    for (LogSink* sink : sinks) sink->Write(record);
  }
  bool Passes(int level) const { return level <= threshold; }

  int threshold = 0;
  std::vector<LogSink*> sinks;  // not owned
};

class HostLogSink : public LogSink {
 public:
  explicit HostLogSink(int flag) : flag_(flag) {}
  void Write(const LogRecord& record) override;

 private:
  int flag_;
};

// Null until the first SetLogCallback.
extern Logger* MainLogger;
extern Logger* DataLogger;

void SetLogCallback(HostLogCallback callback, void* user);
void SetLogLevel(int level);

// Builds a record on the stack and hands it to the logger's sinks when it ends.
class LogLine {
 public:
  LogLine(const Logger& logger, int level, uint64_t line) : logger_(logger), record_(level, line) {}
  ~LogLine() { logger_.WriteToSinks(record_); }
  LogRecord& record() { return record_; }

 private:
  const Logger& logger_;
  LogRecord record_;
};

inline const Logger* LogGate(const Logger* logger, int level) {
  return logger && logger->Passes(level) ? logger : nullptr;
}

// A loop that runs at most once keeps the site a single statement (safe after
// an unbraced if) and evaluates the pieces only when the line passes.
#define VENTRIX_LOG_TO(loggerPtr, lvl)                                                          \
  for (const Logger* ventrix_log_ = LogGate((loggerPtr), (lvl)); ventrix_log_; ventrix_log_ = nullptr) \
  LogLine(*ventrix_log_, (lvl), __LINE__).record()

#define LOG_MAIN(lvl) VENTRIX_LOG_TO(MainLogger, lvl)
#define LOG_DATA(lvl) VENTRIX_LOG_TO(DataLogger, lvl)

// True when a line of this level would reach the host through the logger.
inline bool LogEnabled(const Logger* logger, int level) { return logger && logger->Passes(level); }

// Bridges installed into the media library and the SSH library.
extern "C" void MediaLogCallback(void* context, int level, const char* format, va_list args);
// `user` points to the log name (a std::string) of the back-end that installed it.
void SshSessionLogCallback(void* session, int priority, const char* message, void* user);
