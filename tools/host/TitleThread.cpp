#include "TitleThread.h"

#include <cstdio>

namespace {
// A server may refuse a title sent before it has taken the stream's first audio.
constexpr std::chrono::seconds kTitleRetryDelay{1};
// How often the feed is asked for a new title (it reads its file at most once a second).
constexpr std::chrono::milliseconds kPollPeriod{100};
}  // namespace

TitleThread::TitleThread(const ModuleApi& api, StreamHandle* h, TitleFeed& feed, LogPrinter& log)
    : api_(api), h_(h), feed_(feed), log_(log), thread_([this] { Run(); }) {}

void TitleThread::AudioSent() {
  if (audioSignalled_) return;
  audioSignalled_ = true;
  std::lock_guard lock(mutex_);
  audio_ = true;
  wake_.notify_all();
}

void TitleThread::Finish(bool sendPending) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
    sendPending_ = sendPending;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TitleThread::Run() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return audio_ || finishing_; });
  while (!finishing_) {
    lock.unlock();
    Step(Clock::now());
    lock.lock();
    wake_.wait_for(lock, kPollPeriod, [this] { return finishing_; });
  }
  const bool last = sendPending_ && audio_;
  lock.unlock();
  if (!last) return;
  // A run shorter than the first wait still gets its title; no retry keeps the stream waiting.
  if (auto title = feed_.Next()) pending_ = std::move(title);
  if (pending_) Send(Clock::now(), false);
}

void TitleThread::Step(Clock::time_point now) {
  if (auto title = feed_.Next()) {
    pending_ = std::move(title);
    retried_ = false;
    due_ = now;
  }
  if (pending_ && now >= due_) Send(now, true);
}

void TitleThread::Send(Clock::time_point now, bool mayRetry) {
  const std::string document = TitleDocument(*pending_);
  if (api_.UpdateMetadata(h_, document.c_str())) {
    std::printf("title: %s\n", pending_->c_str());
    std::fflush(stdout);
    pending_.reset();
    return;
  }
  // The stream's status text belongs to the pushing thread: the reason is the log's.
  const std::string logged = log_.DiscardOwn();
  if (mayRetry && !retried_) {
    retried_ = true;
    due_ = now + kTitleRetryDelay;
    return;
  }
  std::fprintf(stderr, "ventrix-host: title \"%s\" refused: %s\n", pending_->c_str(),
               logged.empty() ? "no reason given" : logged.c_str());
  pending_.reset();
}
