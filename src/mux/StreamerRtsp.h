// CStreamer_rtsp: publishes a stream to an RTSP server through the media
// library's RTSP muxer, with RTP over UDP as transport. The muxer opens its
// own connections, so this class only chooses the URL and the transport.
#pragma once

#include <cstdint>
#include <string>

#include "mux/StreamerMux.h"

class CStreamer_rtsp : public CStreamer_mux {
 public:
  CStreamer_rtsp(int protocolKind, const std::string& streamName);
  ~CStreamer_rtsp() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  bool Connect(const WrappedTimeout& timeout) override;
  bool SetMetadata(const pugi::xml_document* document) override;
  bool SetupOutput() override;
};
