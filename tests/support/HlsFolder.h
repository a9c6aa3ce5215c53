// An HLS publication in a local folder as a player finds it: the folder's
// files, the live playlist, and Debian's ffprobe and ffmpeg on a copy of the
// playlist with an end tag (a live playlist makes them wait for reloads).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FfTools.h"
#include "TempDir.h"

// The names of the folder's entries, sorted.
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Playlist {
  bool present = false;
  std::string text;
  long mediaSequence = -1;
  std::vector<std::string> segments;  // the listed file names, in order
};

inline Playlist ReadPlaylist(const std::string& path) {
  Playlist p;
  std::ifstream in(path);
  if (!in) return p;
  p.present = true;
  std::stringstream content;
  content << in.rdbuf();
  p.text = content.str();
  std::istringstream lines(p.text);
  const std::string sequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sequenceTag, 0) == 0)
      p.mediaSequence = std::atol(line.c_str() + sequenceTag.size());
    else if (!line.empty() && line[0] != '#')
      p.segments.push_back(line);
  }
  return p;
}

// Writes a copy of a live playlist with the end tag added, next to it, so that
// the listed segment names still resolve.
inline std::string EndedCopy(const std::string& playlistPath, const std::string& copyName) {
  const std::string copy = (std::filesystem::path(playlistPath).parent_path() / copyName).string();
  std::ofstream(copy) << ReadFile(playlistPath) << "#EXT-X-ENDLIST\n";
  return copy;
}

// The first audio stream of a playlist or file.
inline ProbedAudio ProbeAudioPath(const std::string& path) {
  ProbedAudio p;
  p.process = RunProcess({"ffprobe", "-v", "error", "-i", path, "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "default=noprint_wrappers=1"},
                         kToolSeconds);
  p.codec = ProbeValue(p.process.out, "codec_name");
  p.rate = std::atoi(ProbeValue(p.process.out, "sample_rate").c_str());
  p.channels = std::atoi(ProbeValue(p.process.out, "channels").c_str());
  return p;
}

// Decodes every segment of a playlist as ffmpeg does with -xerror, which stops
// at the first error that the demuxer or the decoder reports.
inline ProcessResult DecodePlaylist(const std::string& path) {
  return RunProcess({"ffmpeg", "-hide_banner", "-nostats", "-v", "error", "-xerror", "-i", path, "-map",
                     "0:a:0", "-f", "null", "-"},
                    kToolSeconds);
}
