// Reads an ID3v2.3 tag the way a player of timed ID3 metadata does: the
// header with its syncsafe size, the frames, the zero padding, and the text
// of the text frames in either of the two encodings a tag writer uses here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Id3Frame {
  std::string id;
  std::string body;
};

struct Id3Tag {
  std::string failure;  // what does not read as ID3v2.3; empty when all does
  uint32_t size = 0;    // from the header: everything after it
  std::vector<Id3Frame> frames;
  size_t padding = 0;
};

inline Id3Tag ReadId3Tag(const std::string& bytes) {
  Id3Tag tag;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) {
    tag.failure = "no ID3 header";
    return tag;
  }
  if (b[3] != 3 || b[4] != 0 || b[5] != 0) {
    tag.failure = "not version 2.3.0 without flags";
    return tag;
  }
  for (int i = 6; i < 10; ++i) {
    if (b[i] & 0x80) {
      tag.failure = "size is not syncsafe";
      return tag;
    }
    tag.size = tag.size << 7 | b[i];
  }
  if (bytes.size() != 10 + tag.size) {
    tag.failure = "size does not match the bytes";
    return tag;
  }
  size_t at = 10;
  while (at + 10 <= bytes.size() && b[at] != 0) {
    const uint32_t size =
        uint32_t{b[at + 4]} << 24 | uint32_t{b[at + 5]} << 16 | uint32_t{b[at + 6]} << 8 | b[at + 7];
    if (b[at + 8] != 0 || b[at + 9] != 0 || size > bytes.size() - at - 10) {
      tag.failure = "bad frame header at " + std::to_string(at);
      return tag;
    }
    tag.frames.push_back({bytes.substr(at, 4), bytes.substr(at + 10, size)});
    at += 10 + size;
  }
  for (; at < bytes.size(); ++at, ++tag.padding)
    if (b[at] != 0) {
      tag.failure = "padding is not zero";
      return tag;
    }
  return tag;
}

inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-8 text of a text frame body (encoding byte, text, terminator), or
// "<bad text>" when the body is not a terminated text of encoding 0 or 1.
inline std::string Id3Text(const std::string& body) {
  const std::string bad = "<bad text>";
  if (body.empty()) return bad;
  std::string out;
  if (body[0] == 0) {  // ISO-8859-1
    if (body.size() < 2 || body.back() != 0) return bad;
    for (size_t i = 1; i + 1 < body.size(); ++i) AppendUtf8(out, static_cast<uint8_t>(body[i]));
    return out;
  }
  // UTF-16 with byte-order mark and a two-byte terminator.
  if (body[0] != 1 || body.size() < 5 || body.size() % 2 != 1) return bad;
  const auto unit = [&](size_t i, bool little) {
    const auto lo = static_cast<uint8_t>(body[i + (little ? 0 : 1)]);
    const auto hi = static_cast<uint8_t>(body[i + (little ? 1 : 0)]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  const uint32_t bom = unit(1, true);
  if (bom != 0xFEFF && bom != 0xFFFE) return bad;
  const bool little = bom == 0xFEFF;
  if (unit(body.size() - 2, little) != 0) return bad;
  for (size_t i = 3; i + 2 < body.size(); i += 2) {
    uint32_t c = unit(i, little);
    if (c >= 0xD800 && c < 0xDC00 && i + 4 < body.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2, little) - 0xDC00);
      i += 2;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Identifier and text of every frame, in tag order.
inline std::vector<std::pair<std::string, std::string>> Id3Texts(const Id3Tag& tag) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const Id3Frame& f : tag.frames) texts.emplace_back(f.id, Id3Text(f.body));
  return texts;
}
