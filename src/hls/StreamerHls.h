// CStreamer_hls: publishes a stream as a live HLS playlist with MPEG-TS
// segments. The media library's hls muxer writes the files through txqueue
// URLs into the stream's storage back-end.
#pragma once

#include <memory>
#include <string>

#include "mux/StreamerMux.h"
#include "storeprotocol/Storeprotocol.h"

class CStreamer_hls : public CStreamer_mux {
 public:
  CStreamer_hls(int protocolKind, const std::string& streamName);
  ~CStreamer_hls() override;

  uint64_t GetCapabilityFlags() override;
  uint64_t GetEncoderMask() override;
  uint16_t GetDefaultPort() override;
  bool UsesSubProtocol() override;
  std::string GetServerKey() override;
  int EncodeAndSend(const float* interleaved, const float* left, const float* right, uint64_t count,
                    int64_t pts, const WrappedTimeout& timeout) override;
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override;
  bool SetupOutput() override;
  bool OpenTarget() override;
  void CloseTarget() override;
  bool AllowGlobalHeader() override;
  bool WriteHeaderOnConnect() override;

  std::string server;
  std::shared_ptr<CStoreprotocol> backend;
  std::string directory;  // with a trailing '/'
  std::string cleanPattern;
  // A packet write of this output failed, and why when the back-end said so;
  // cleared by each set-up, which makes a new output.
  bool outputFailed = false;
  std::string storeFailure;

 private:
  bool RefuseSetup(const std::string& text);
};
