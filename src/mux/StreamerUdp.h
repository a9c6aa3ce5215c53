// CStreamer_udp: a stream as plain UDP datagrams to a host and port. For udp
// each datagram carries a piece of the encoder's own stream format, for
// udp_mpegts a piece of an MPEG transport stream. The class only chooses the
// muxer, the URL, the datagram size and the network options.
#pragma once

#include <cstdint>
#include <string>

#include "mux/StreamerMux.h"

class CStreamer_udp : public CStreamer_mux {
 public:
  CStreamer_udp(int protocolKind, const std::string& streamName);
  ~CStreamer_udp() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  bool Connect(const WrappedTimeout& timeout) override;
  int GetMaxPayload() override;
  bool SetupOutput() override;

 private:
  // Bytes per datagram that the last SetupOutput chose; 0 for no limit.
  uint32_t effectivePayloadSize = 0;
};

// Sizes the Opus frames of `stream` so that one frame fits a datagram of the
// payloadSize setting (1460 bytes when unset). `transport` ("UDP" or "RTP")
// names the transport in the warning about very short frames.
void ChooseOpusFrameDuration(CStreamer& stream, const char* transport);
