// CStreamer_rtp: a stream as RTP over UDP. For rtp the RTP muxer packs the
// encoder's frames, for rtp_mpegts an MPEG transport stream; either may be
// protected by FEC. The stream describes itself to the host in a session
// description, refreshed after each connect.
#pragma once

#include <cstdint>
#include <string>

#include "mux/StreamerMux.h"

class CStreamer_rtp : public CStreamer_mux {
 public:
  CStreamer_rtp(int protocolKind, const std::string& streamName);
  ~CStreamer_rtp() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  bool Connect(const WrappedTimeout& timeout) override;
  int GetMaxPayload() override;
  bool SetupOutput() override;
  std::string GetSdp() override;
  void OnSdpChanged() override;

 private:
  bool SetupFec();
  uint32_t LargestRtpPacket();

  // FEC streams the session description lists: 0, 1 (port + 2) or 2 (and port + 4).
  int32_t fecDescriptionMode = 0;
  // RTP payload bytes per packet that the last SetupOutput chose; 0 for no limit.
  uint32_t effectivePayloadSize = 0;
};
