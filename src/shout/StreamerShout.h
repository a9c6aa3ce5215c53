// CStreamer_shout: Icecast (icecast2x, icecast20) and Shoutcast v1 through one
// source-client handle. MP3 and AAC packets go to the library as they are;
// Opus, Vorbis and FLAC are wrapped into Ogg first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "mux/StreamerMux.h"
#include "shout/ShoutHandles.h"

class CStreamer_shout : public CStreamer_mux {
 public:
  CStreamer_shout(int protocolKind, const std::string& streamName);
  ~CStreamer_shout() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override { return 8000; }
  bool SelectEncoder(unsigned kind) override;
  bool Prepare(const PrepareParams& params) override;
  bool Connect(const WrappedTimeout& timeout) override;
  bool SetMetadata(const pugi::xml_document* document) override;
  void Abort() override;
  bool Close() override;
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override;

  bool SetupOutput() override { return true; }
  bool ForceGlobalHeader() override { return true; }
  bool WriteHeaderOnConnect() override { return false; }

  // Hands encoded bytes to the library: the length, or -1.
  virtual int SendData(const uint8_t* bytes, int length);

  ShoutPtr shout;
  bool connectReportArmed = true;
  int64_t lastQueueReport = 0;  // nanoseconds of the system clock
  bool queueClearReported = true;
  // How many driving-thread calls wait to take the handle from a title update.
  std::atomic<int> handleWanted{0};

 private:
  std::unique_lock<std::mutex> LockEndingTitleRequest();
  bool IsOggKind() const;
  bool RefuseLineBreaks();
  bool ApplyLibrarySettings();
  bool PrepareOgg();
  bool FailPrepare(int state, const std::string& text);
  void WatchQueue();
};
