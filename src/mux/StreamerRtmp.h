// CStreamer_rtmp: publishes a stream to an RTMP server as a live FLV stream,
// over plain rtmp, the HTTP tunnel (rtmpt), the encrypted handshake (rtmpe,
// rtmpte) or TLS (rtmps, rtmpts). Metadata documents go out as the stream's
// FLV metadata.
#pragma once

#include <cstdint>
#include <string>

#include "mux/StreamerMux.h"

class CStreamer_rtmp : public CStreamer_mux {
 public:
  CStreamer_rtmp(int protocolKind, const std::string& streamName);
  ~CStreamer_rtmp() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  int64_t GetSampleRateMask(int channels, int bitrate) override;
  bool SetMetadata(const pugi::xml_document* document) override;
  bool SetAlbumArt(const std::filesystem::path& path) override;
  bool SetupOutput() override;
  bool UsesTls() override;
  std::string OpenErrorText(int code, const std::vector<std::string>& mediaLines) override;

 private:
  void BoundScriptData(AvDict& entries);
};
