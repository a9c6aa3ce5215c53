#include "log/MediaErrorCapture.h"

namespace {

thread_local MediaErrorCapture* current = nullptr;

}  // namespace

// A capture inside another (a connect that writes a header) keeps its own
// lines; the outer one gets them back when it ends.
MediaErrorCapture::MediaErrorCapture() : outer_(current) { current = this; }

MediaErrorCapture::~MediaErrorCapture() {
  current = outer_;
  if (outer_) outer_->lines_.insert(outer_->lines_.end(), lines_.begin(), lines_.end());
}

bool MediaErrorCapture::Active() { return current != nullptr; }

void MediaErrorCapture::Note(const std::string& line) {
  if (!current) return;
  size_t end = line.size();
  while (end > 0 &&
         (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '.'))
    --end;
  // A failing call logs a few lines at most; the bound keeps a chatty one cheap.
  constexpr size_t kMaxLines = 16;
  if (end > 0 && current->lines_.size() < kMaxLines) current->lines_.emplace_back(line, 0, end);
}
