#include "mux/StreamerRtmp.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "core/NameTables.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kRtmpWord = 0x1B07;   // path, user and password in the URL
constexpr uint64_t kRtmpEncoders = 0xF;  // mp3, aac, heaac, heaacv2
constexpr int64_t kMp3RateMask = 0x124;  // 11025, 22050 and 44100 Hz: the rates FLV can signal for MP3
constexpr const char* kFlashVersion = "FME/2.5 (compatible; FMSc 1.0)";
// What the media library's RTMP protocol says of a publish the server refused.
constexpr const char* kPublishRefused = "the RTMP server refused the publish";
constexpr const char* kApplicationRefused =
    "the RTMP server ended the connection before it accepted the application";
constexpr const char* kServerErrorOption = "rtmp_server_error";

// The FLV muxer writes the whole metadata tag into its I/O buffer (32768
// bytes) and then goes back to fill in its size: a larger tag goes out with a
// size of 0, and the RTMP layer takes the rest of the stream for that tag's
// body, sending nothing more. These bounds keep the tag well inside the
// buffer, and each string within what a receiver built on the media library
// reads (1023 bytes).
constexpr size_t kMaxScriptText = 1023;     // bytes of one value
constexpr size_t kMaxScriptName = 256;      // bytes of one name
constexpr size_t kMaxScriptData = 16384;    // bytes of all names and values
constexpr size_t kScriptEntryOverhead = 5;  // two string lengths and a type byte

// A server that stops reading holds a write for as long as its socket buffers take.
constexpr std::chrono::seconds kMaxWriteWait{10};

struct PortRow {
  int kind;
  uint16_t port;
};

constexpr PortRow kDefaultPorts[] = {
    {PROTOCOL_RTMP, 1935}, {PROTOCOL_RTMPT, 80},  {PROTOCOL_RTMPE, 1935},
    {PROTOCOL_RTMPTE, 80}, {PROTOCOL_RTMPS, 443}, {PROTOCOL_RTMPTS, 443},
};

// The pending set of one document: the "_rtmp" group when there is one, else
// every child of the root but "adbreak". Elements without text are left out.
void CollectMetadata(pugi::xml_node root, AvDict& out) {
  pugi::xml_node group = root.child("_rtmp");
  const bool grouped = !group.empty();
  for (pugi::xml_node child : (grouped ? group : root).children()) {
    if (child.type() != pugi::node_element) continue;
    if (!grouped && std::string(child.name()) == "adbreak") continue;
    const char* text = child.text().get();
    if (*text) out.Set(child.name(), text);
  }
}

// The longest start of `text` of at most `size` bytes that ends on a UTF-8 character.
size_t Utf8Cut(const std::string& text, size_t size) {
  if (text.size() <= size) return text.size();
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

}  // namespace

// The stream metadata as the FLV muxer may take it: long values cut, and
// entries past the bounds left out, each with a log line.
void CStreamer_rtmp::BoundScriptData(AvDict& entries) {
  AvDict bounded;
  size_t total = 0;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(entries.get(), e))) {
    const size_t nameSize = std::strlen(e->key);
    std::string value = e->value;
    if (value.size() > kMaxScriptText) {
      LOG_MAIN(3) << logPrefix << ": metadata text " << e->key << " cut from " << value.size() << " to "
                  << kMaxScriptText << " bytes";
      value.resize(Utf8Cut(value, kMaxScriptText));
    }
    const size_t size = nameSize + value.size() + kScriptEntryOverhead;
    if (nameSize > kMaxScriptName || total + size > kMaxScriptData) {
      LOG_MAIN(3) << logPrefix << ": metadata entry " << std::string(e->key, Utf8Cut(e->key, 64))
                  << " left out: stream metadata holds at most " << kMaxScriptData << " bytes, names "
                  << kMaxScriptName;
      continue;
    }
    total += size;
    bounded.Set(e->key, value.c_str());
  }
  std::swap(*bounded.Address(), *entries.Address());
}

CStreamer_rtmp::CStreamer_rtmp(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {
  maxWriteWait = kMaxWriteWait;
}

CStreamer_rtmp::~CStreamer_rtmp() { Close(); }

uint64_t CStreamer_rtmp::GetCapabilityFlags() { return kRtmpWord; }

uint64_t CStreamer_rtmp::GetEncoderMask() { return kRtmpEncoders; }

uint16_t CStreamer_rtmp::GetDefaultPort() {
  for (const PortRow& row : kDefaultPorts)
    if (row.kind == protocolKind) return row.port;
  return kDefaultPorts[0].port;
}

int64_t CStreamer_rtmp::GetSampleRateMask(int channels, int bitrate) {
  const int64_t mask = CStreamer::GetSampleRateMask(channels, bitrate);
  return encoderKind == ENCODER_MP3 ? mask & kMp3RateMask : mask;
}

bool CStreamer_rtmp::SetMetadata(const pugi::xml_document* document) {
  std::lock_guard lock(pendingMutex);
  pendingMetadata.Clear();
  pugi::xml_node root = document ? document->child("metadata") : pugi::xml_node();
  CollectMetadata(root, pendingMetadata);
  const char* title = pendingMetadata.Get("title");
  if (!title || !*title) pendingMetadata.Set("title", GetCompactSong(document).c_str());
  BoundScriptData(pendingMetadata);
  pendingEvents = AVFMT_EVENT_FLAG_METADATA_UPDATED;
  return true;
}

// FLV carries no pictures.
bool CStreamer_rtmp::SetAlbumArt(const std::filesystem::path&) { return true; }

bool CStreamer_rtmp::SetupOutput() {
  muxerName = "flv";
  muxerOptions.Set("flvflags", "+no_duration_filesize");
  urlScheme = ProtocolName(static_cast<unsigned>(protocolKind));
  if (!localAddress.empty()) ioOptions.Set("localaddr", localAddress.c_str());
  BuildUrl(false, 0, 0);
  ioOptions.Set("rtmp_live", "live");
  ioOptions.Set("rtmp_flashver", kFlashVersion);
  return true;
}

std::string CStreamer_rtmp::OpenErrorText(int code, const std::vector<std::string>& mediaLines) {
  const char* refusal = code == AVERROR(EACCES)         ? kPublishRefused
                        : code == AVERROR(ECONNABORTED) ? kApplicationRefused
                                                        : nullptr;
  if (!refusal) return CStreamer_mux::OpenErrorText(code, mediaLines);
  std::string text = refusal;
  if (const char* server = ioOptions.Get(kServerErrorOption); server && *server) {
    std::string said = server;
    // The server's text goes into a one-line status.
    for (char& c : said)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    text += ": " + said;
  }
  return text;
}

bool CStreamer_rtmp::UsesTls() { return protocolKind == PROTOCOL_RTMPS || protocolKind == PROTOCOL_RTMPTS; }
