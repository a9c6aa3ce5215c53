// The media library's last error line on the calling thread while a call
// that may fail runs. Many of its failures come back as a bare code
// ("Input/output error", "Unknown error occurred") while the line that says
// why goes only to the log, which a host may not show.
#pragma once

#include <string>
#include <vector>

class MediaErrorCapture {
 public:
  MediaErrorCapture();
  ~MediaErrorCapture();
  MediaErrorCapture(const MediaErrorCapture&) = delete;
  MediaErrorCapture& operator=(const MediaErrorCapture&) = delete;

  // The error lines since the capture began, oldest first, each without its
  // line break and final full stop.
  const std::vector<std::string>& Lines() const { return lines_; }

  // Whether a capture runs on this thread, and the bridge's report of a line.
  static bool Active();
  static void Note(const std::string& line);

 private:
  std::vector<std::string> lines_;
  MediaErrorCapture* outer_;
};
