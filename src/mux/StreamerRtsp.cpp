#include "mux/StreamerRtsp.h"

#include <string>

#include "core/NameTables.h"
#include "log/Log.h"
#include "mux/NetworkRules.h"

namespace {

constexpr uint64_t kRtspWord = 0x1B07;     // path, user and password in the URL
constexpr uint64_t kRtspEncoders = 0x10F;  // mp3, aac, heaac, heaacv2, s16be
constexpr uint16_t kDefaultPort = 554;

}  // namespace

CStreamer_rtsp::CStreamer_rtsp(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

CStreamer_rtsp::~CStreamer_rtsp() { Close(); }

uint64_t CStreamer_rtsp::GetCapabilityFlags() { return kRtspWord; }

uint64_t CStreamer_rtsp::GetEncoderMask() { return kRtspEncoders; }

uint16_t CStreamer_rtsp::GetDefaultPort() { return kDefaultPort; }

bool CStreamer_rtsp::Connect(const WrappedTimeout& timeout) {
  if (!RenewOutput()) return false;
  SetDefaultTitle();
  if (outputContext) {
    // The muxer opens its connection in the header write, where no URL open
    // of the muxer layer installs the interrupt check: without it a server
    // that never answers would hold the host's thread, deaf to its time limit.
    outputContext->interrupt_callback = {IoInterruptCallback, this};
  }
  SetTimeoutCallback(timeout);
  const bool connected = CStreamer_mux::Connect(timeout);
  ResetTimeoutCallback();
  return connected;
}

// Only the session description carries a title, and it is sent once, at
// connect; a running stream's server never learns of later titles.
bool CStreamer_rtsp::SetMetadata(const pugi::xml_document* document) {
  std::lock_guard lock(pendingMutex);
  pendingMetadata.Clear();
  pendingMetadata.Set("title", GetCompactSong(document).c_str());
  if (!metadataWarned) {
    LOG_MAIN(3) << logPrefix << ": Metadata not implemented for "
                << ProtocolName(static_cast<unsigned>(protocolKind));
    metadataWarned = true;
  }
  return true;
}

bool CStreamer_rtsp::SetupOutput() {
  muxerName = "rtsp";
  urlScheme = "rtsp";
  // No effect: the muxer opens its own connections and never gets ioOptions.
  if (!localAddress.empty()) ioOptions.Set("localaddr", localAddress.c_str());
  BuildUrl(false, 0, 0);
  muxerOptions.Set("rtsp_transport", "udp");
  return true;
}
