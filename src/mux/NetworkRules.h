// What the network streamer classes have in common: the plain muxer of each
// encoder kind, the session title of a stream the host gave none, and the
// refusal texts they share.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kDefaultStreamTitle = "TALVEX Stream";
inline constexpr const char* kEncoderNotSupported = "encoder is not supported";
inline constexpr const char* kPayloadAboveMaximum = "payload size is above maximum possible";
inline constexpr const char* kPayloadBelowMinimum = "payload size is below minimum possible";

inline constexpr uint32_t kTsPacketSize = 188;
// Raw sample kinds go out in frames that fill one payload of this size.
inline constexpr uint32_t kPcmDatagramPayload = 1036;

// The payload sizes (bytes per network packet, headers of the class's own
// protocol not counted) that the udp, rtp and srt kinds take.
struct PayloadLimits {
  uint32_t minimum;
  uint32_t maximum;
};
PayloadLimits PayloadLimitsOf(int protocolKind);

// The refusal of payload size `size` for a protocol kind: logs its reason at
// level 2 under the stream's prefix and answers the status text, or null when
// the kind takes the size. Each class decides what a refusal does to its state.
const char* RefusedPayloadSize(const std::string& logPrefix, int protocolKind, uint32_t size);

// Raw sample kinds, whose muxer also cuts its output at the payload size.
bool TakesPacketSize(int kind);

// The plain (not transport stream) muxer of an encoder kind; null for a kind
// outside the class's admitted kinds (a mask of encoder kinds) or one that no
// plain muxer carries.
const char* PlainMuxer(int kind, uint64_t admittedKinds);

// An MPEG-TS table period in seconds as the muxer options carry it: the
// single-precision value widened and written as a default-formatted stream does.
std::string MpegtsSecondsText(float seconds);
