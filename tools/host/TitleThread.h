// Sends the stream's titles from a thread of its own, so that a title request that
// waits for its server leaves the audio's pacing alone (UpdateMetadata may run
// beside PushAudio; nothing else of the stream is called from here).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Report.h"
#include "Title.h"
#include "ventrix.h"

class TitleThread {
 public:
  TitleThread(const ModuleApi& api, StreamHandle* h, TitleFeed& feed, LogPrinter& log);
  ~TitleThread() { Finish(false); }
  TitleThread(const TitleThread&) = delete;
  TitleThread& operator=(const TitleThread&) = delete;

  // From the pushing thread after each block: a server may refuse a title that
  // comes before the stream's first audio.
  void AudioSent();
  // Ends the thread and waits for it. `sendPending`: a title not yet sent goes out
  // first (the end of a run); else it is dropped (an interrupt, a failure).
  void Finish(bool sendPending);

 private:
  using Clock = std::chrono::steady_clock;
  void Run();
  void Step(Clock::time_point now);
  // A refused title is tried once more a moment later when `mayRetry`, else reported.
  void Send(Clock::time_point now, bool mayRetry);

  const ModuleApi& api_;
  StreamHandle* h_;
  TitleFeed& feed_;
  LogPrinter& log_;
  bool audioSignalled_ = false;  // of the pushing thread

  std::mutex mutex_;
  std::condition_variable wake_;
  bool audio_ = false;
  bool finishing_ = false;
  bool sendPending_ = false;

  // Of the title thread.
  std::optional<std::string> pending_;
  bool retried_ = false;
  Clock::time_point due_;

  std::thread thread_;  // last: started once the rest is ready
};
