#include "mux/StreamerRtmp.h"

#include <pugixml.hpp>
#include <string>

#include "core/NameTables.h"

namespace {

constexpr uint64_t kRtmpWord = 0x1B07;   // path, user and password in the URL
constexpr uint64_t kRtmpEncoders = 0xF;  // mp3, aac, heaac, heaacv2
constexpr int64_t kMp3RateMask = 0x124;  // 11025, 22050 and 44100 Hz: the rates FLV can signal for MP3
constexpr const char* kFlashVersion = "FME/2.5 (compatible; FMSc 1.0)";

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

}  // namespace

CStreamer_rtmp::CStreamer_rtmp(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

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

bool CStreamer_rtmp::UsesTls() { return protocolKind == PROTOCOL_RTMPS || protocolKind == PROTOCOL_RTMPTS; }
