// CStreamer_srt: a stream to an SRT peer through the media library's SRT
// protocol, in live mode with a stream id and optional encryption. For srt the
// payload is the encoder's own stream format, for srt_mpegts an MPEG transport
// stream. The class only chooses the muxer, the URL and the options.
#pragma once

#include <cstdint>
#include <string>

#include "mux/StreamerMux.h"

class CStreamer_srt : public CStreamer_mux {
 public:
  CStreamer_srt(int protocolKind, const std::string& streamName);
  ~CStreamer_srt() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  bool SetupOutput() override;
  bool ForceGlobalHeader() override;
  std::string OpenErrorText(int code, const std::vector<std::string>& mediaLines) override;
  bool Close() override;

 private:
  // Writes the trailer and lets the queued packets reach the peer first.
  void DrainOutput();
  // Logs the refusal, stores its text and fails the set-up.
  bool Refuse(const std::string& logLine, const char* status);
};
