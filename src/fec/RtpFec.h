// The RTP streamer's forward error correction: which FEC protocol and options
// the stream's FEC settings give the RTP protocol's "fec" option, and the
// media descriptions of the FEC streams in the session description.
#pragma once

#include <cstdint>
#include <string>

struct RtpFecChoice {
  std::string option;       // the RTP protocol's "fec" text; empty after a refusal
  int descriptionMode = 0;  // FEC streams the description lists: 0, 1 (port + 2) or 2 (and port + 4)
  std::string error;        // the refusal, empty when accepted
  // The largest RTP packet (header included) whose FEC packet still fits in one
  // datagram of the FEC protocol's socket.
  uint32_t maxMediaPacket = 0;
};

// `fecLevel` must not be FEC_LEVEL_NONE. D = `rows`, L = `columns`.
RtpFecChoice ChooseRtpFec(bool mpegts, int fecKind, int fecLevel, int rows, int columns);

// Whether the stream uses the prompeg protocol rather than fecrtp.
bool UsesPrompeg(bool mpegts, int fecKind);

// The time L x D packets of the effective payload size take at the bitrate, in
// microseconds; 10000 for an unknown bitrate.
int32_t PrompegRepairWindow(int columns, int rows, uint32_t payload, int bitrate);

struct RtpFecSdp {
  bool prompeg = false;
  int fecKind = 0;
  int descriptionMode = 0;
  int port = 0;
  int clock = 0;
  int columns = 0;
  int rows = 0;
  int32_t repairWindow = 0;
};

// The FEC media descriptions, each line ended by a single line feed.
std::string RtpFecSdpLines(const RtpFecSdp& d);
