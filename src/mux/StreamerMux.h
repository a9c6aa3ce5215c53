// CStreamer_mux: the layer between CStreamer and every streamer class. It owns
// one media-library output (context, audio stream, timed-ID3 stream) and runs
// the stream's life cycle on it; a derived class only chooses the muxer, the
// URL and the options in SetupOutput.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Streamer.h"

class CStreamer_mux : public CStreamer {
 public:
  CStreamer_mux(int protocolKind, const std::string& streamName);
  ~CStreamer_mux() override;

  bool SelectEncoder(unsigned kind) override;
  bool Prepare(const PrepareParams& params) override;
  bool Connect(const WrappedTimeout& timeout) override;
  int EncodeAndSend(const float* interleaved, const float* left, const float* right, uint64_t count,
                    int64_t pts, const WrappedTimeout& timeout) override;
  bool SetMetadata(const pugi::xml_document* document) override;
  bool Close() override;
  int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) override;

  // Hooks for the derived classes, in this order.
  virtual bool SetupOutput() = 0;
  virtual bool UsesTls();
  virtual bool OpenTarget();
  virtual void CloseTarget();
  virtual bool ForceGlobalHeader();
  virtual bool AllowGlobalHeader();
  virtual std::string GetSdp();
  virtual void OnSdpChanged();
  virtual bool WriteHeaderOnConnect();
  // The status text of a failed open of the output URL: the failure's reason
  // (FailureReason), unless the class knows what its peer meant by the code.
  // `mediaLines` are the media library's error lines of the open.
  virtual std::string OpenErrorText(int code, const std::vector<std::string>& mediaLines);
  // The reason of a failed media-library call: the library's text of its
  // code, or, for a bare code, the line it logged about it; then the peer,
  // unless the reason names it already.
  std::string FailureReason(int code, const std::vector<std::string>& mediaLines) const;
  // The peer as host:port, the host as the URL writes it.
  std::string PeerText() const;

  bool WriteHeader();
  // Allocates the output context for `muxer`: 0, or the media library's error code.
  int AllocOutputContext(const char* muxer);
  // A Connect after an earlier one, failed or not, first builds the output
  // anew from the settings of the last Prepare: the earlier connection and its
  // descriptors are released, and the options it used up are set again. The
  // document last sent as a timed ID3 tag goes out again on the new
  // connection unless a newer one waits. False when the set-up fails.
  bool RenewOutput();
  // Allocates the encoder context; on failure the stream is closed and idle.
  bool AllocEncoderContext();

  // Timed ID3: the step of SendPacket that sends or repeats the tag before
  // the audio packet (duration in samples), and the tag packet's write.
  void SendTimedId3(const AVPacket* audio, uint32_t duration);
  void WriteMetadataPacket(const AVPacket* audio);
  // The clock-reference period of HLS segments, from the opened encoder's frame.
  void SetSegmentPcrPeriod();

  // Output URL and network options.
  void BuildUrl(bool alwaysPort, int pathMode, int credentialMode);
  void SetTtlOption(const char* name);
  // For a multicast host: the TTL under the option name the protocol reads,
  // and the group join.
  void SetMulticastOptions(const char* ttlOptionName);
  // MPEG-TS service information, table periods and mux rate.
  void BuildMpegtsOptions(bool forHls);
  // The mux rate a transport stream of this encoder needs, bit/s.
  int ComputedMuxRate(double& packetsPerSecond) const;

  static bool IsMpegtsKind(int kind) {
    return kind == PROTOCOL_RTP_MPEGTS || kind == PROTOCOL_UDP_MPEGTS || kind == PROTOCOL_SRT_MPEGTS;
  }

  bool sdpNotified = false;
  bool noSdp = false;  // the class has no session description (asked once per Prepare)
  AvCustomIoPtr customIo;
  // Its trailer and the I/O it opened are released by ReleaseOutput.
  AvFormatContextPtr outputContext;
  AVStream* audioStream = nullptr;
  AvDict ioOptions;
  AvDict muxerOptions;
  AvDict serviceMetadata;
  AvDict urlOptions;
  std::string muxerName;
  std::string urlScheme;
  std::string outputUrl;
  bool headerWritten = false;
  AVStream* id3Stream = nullptr;
  bool metadataWarned = false;
  AvDict id3Metadata;
  int64_t id3Countdown = 0;
  // A packet write that waits longer fails the stream; 0: only the host's
  // callback ends the wait.
  std::chrono::milliseconds maxWriteWait{0};
  std::optional<std::chrono::steady_clock::time_point> writeStarted;  // of the write in progress
  std::string writeStall;        // why the interrupt check ended the write in progress, if it did
  std::string headerFailure;     // the reason of the last failed header write
  PrepareParams preparedParams;  // of the last Prepare, for RenewOutput
  bool connectTried = false;     // a Connect has used the output since the last Prepare

 protected:
  // The release steps of Close; the destructor runs them with this layer's own
  // hooks only, since the derived parts are gone by then.
  void ReleaseOutput(bool runTargetHook);
  // Writes the trailer of an output whose header was written: some muxers
  // free their state only there (rtp, rtp_mpegts).
  void FinishOutput();
  // Whether the stream is on a connection that packets, and a header, may go to.
  bool OnConnection() const;

  // The capability word of a datagram class: the TTL can be set before the
  // stream is prepared, and afterwards only where it still applies (multicast).
  uint64_t WithTtlCapability(uint64_t word);
  // Gives the output the default session title when the host set none.
  void SetDefaultTitle();
};

// A query key or value as BuildUrl writes it.
std::string UrlQueryEncode(const std::string& text);

// Whether the host text starts with an IPv4 multicast address.
bool IsMulticast(const std::string& host);

// The media library's interrupt check of a stream's output.
extern "C" int IoInterruptCallback(void* opaque);
