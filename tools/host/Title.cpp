/*
 * Decides when a title is due and wraps it in the metadata document. Init sets the first title,
 * Next hands out a title once per change, re-reading the file if there is one, and TitleDocument
 * escapes the text for both elements.
 */
#include "Title.h"

#include <fstream>

namespace {

// An empty file succeeds with an empty line, so emptying the title file clears the title.
bool ReadFirstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  line.clear();
  std::getline(in, line);
  // getline strips only the newline, so a CRLF file would leave a carriage return in the title.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab are not allowed in an XML document.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string TitleDocument(std::string_view title) {
  const std::string text = XmlEscape(title);
  return "<metadata><title>" + text + "</title><compact_song>" + text + "</compact_song></metadata>";
}

std::string TitleFeed::Init(const std::string& title, bool titleGiven, const std::string& file) {
  if (titleGiven) current_ = title;
  // Past this point the file's line replaces a fixed title.
  if (file.empty()) return {};
  std::string line;
  if (!ReadFirstLine(file, line)) return "cannot read " + file;
  file_ = file;
  current_ = line;
  nextRead_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  return {};
}

std::optional<std::string> TitleFeed::Next() {
  if (!file_.empty() && std::chrono::steady_clock::now() >= nextRead_) {
    nextRead_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string line;
    // A file being rewritten may be missing for a moment: keep the title until it is back.
    if (ReadFirstLine(file_, line) && line != current_) {
      current_ = line;
      sent_ = false;
    }
  }
  // An unset title sends nothing, while an empty one is still handed out once.
  if (sent_ || !current_) return std::nullopt;
  sent_ = true;
  return current_;
}
