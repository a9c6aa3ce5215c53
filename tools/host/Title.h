// The stream title: the metadata document sent with UpdateMetadata, from --title
// or from the first line of --title-file, re-read while the stream runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

std::string XmlEscape(std::string_view text);
// <metadata><title>..</title><compact_song>..</compact_song></metadata>
std::string TitleDocument(std::string_view title);

class TitleFeed {
 public:
  // From a fixed title or a file (empty: none); answers an error text for an unreadable file.
  std::string Init(const std::string& title, bool titleGiven, const std::string& file);
  // The title when it is new since the last call: the first call answers the initial one.
  // The file is read again at most once a second.
  std::optional<std::string> Next();

 private:
  std::optional<std::string> current_;
  bool sent_ = false;
  std::string file_;
  std::chrono::steady_clock::time_point nextRead_;
};
