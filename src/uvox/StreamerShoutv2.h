// CStreamer_shoutv2: Shoutcast v2 over the module's own Ultravox 2.1 client.
// Every encoded packet is one audio message; metadata, station logo and album
// art wait in the client and go out between audio messages.
#pragma once

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "mux/StreamerMux.h"
#include "uvox/UvoxClient.h"

class CStreamer_shoutv2 : public CStreamer_mux {
 public:
  CStreamer_shoutv2(int protocolKind, const std::string& streamName);
  ~CStreamer_shoutv2() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override { return 8000; }
  bool SelectEncoder(unsigned kind) override;
  bool Prepare(const PrepareParams& params) override;
  bool Connect(const WrappedTimeout& timeout) override;
  bool SetMetadata(const pugi::xml_document* document) override;
  bool SetStationLogo(const std::filesystem::path& path) override;
  bool SetAlbumArt(const std::filesystem::path& path) override;
  bool Close() override;
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override;

  bool SetupOutput() override { return true; }
  bool WriteHeaderOnConnect() override { return false; }

  // One audio message: the length, or -1.
  int SendUvox(const uint8_t* bytes, int length);

  // The stream id a mount text names: its unsigned value as a signed 32-bit
  // number, 1 when that is 0 or less.
  static int32_t StreamIdOf(const std::string& mount);

  std::shared_ptr<CUvoxClient> client;
  pugi::xml_document uvoxMetadata;

 private:
  bool SetImage(const std::filesystem::path& path, bool logo);
};
