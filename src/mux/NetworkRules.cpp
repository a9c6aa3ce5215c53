#include "mux/NetworkRules.h"

#include <locale>
#include <sstream>

#include "log/Log.h"
#include "ventrix.h"

namespace {

constexpr uint32_t kMinDatagramPayload = 32;
// The largest datagram an IPv4 socket can send (65535 less the IP and UDP
// headers); a larger packet fails every send with "Message too long".
constexpr uint32_t kMaxDatagram = 65507;
constexpr uint32_t kRtpHeader = 12;
// SRT live mode: a 1500-byte MSS less the IP, UDP and SRT headers.
constexpr uint32_t kMaxSrtPayload = 1456;

}  // namespace

PayloadLimits PayloadLimitsOf(int protocolKind) {
  switch (protocolKind) {
    case PROTOCOL_UDP:
      return {kMinDatagramPayload, kMaxDatagram};
    case PROTOCOL_UDP_MPEGTS:
      return {kTsPacketSize, kMaxDatagram};
    // The datagram carries the payload behind the RTP header.
    case PROTOCOL_RTP:
      return {kMinDatagramPayload, kMaxDatagram - kRtpHeader};
    case PROTOCOL_RTP_MPEGTS:
      return {kTsPacketSize, kMaxDatagram - kRtpHeader};
    case PROTOCOL_SRT:
    case PROTOCOL_SRT_MPEGTS:
      return {0, kMaxSrtPayload};
    default:
      return {0, UINT32_MAX};
  }
}

const char* RefusedPayloadSize(const std::string& logPrefix, int protocolKind, uint32_t size) {
  const PayloadLimits limits = PayloadLimitsOf(protocolKind);
  if (size < limits.minimum) {
    LOG_MAIN(2) << logPrefix << ": payload size " << size << " is below minimum possible " << limits.minimum;
    return kPayloadBelowMinimum;
  }
  if (size > limits.maximum) {
    LOG_MAIN(2) << logPrefix << ": payload size " << size << " is above maximum possible " << limits.maximum;
    return kPayloadAboveMaximum;
  }
  return nullptr;
}

// This range test relies on the raw sample kinds being contiguous in the enumeration, with
// ENCODER_SMPTE302M as its upper end.
bool TakesPacketSize(int kind) { return kind >= ENCODER_S16BE && kind <= ENCODER_SMPTE302M; }

const char* PlainMuxer(int kind, uint64_t admittedKinds) {
  // The range check must come first, since shifting a 64-bit mask by a negative count or by 64 and
  // more is undefined.
  if (kind < 0 || kind > 63 || !((admittedKinds >> kind) & 1)) return nullptr;
  switch (kind) {
    case ENCODER_MP3:
      return "mp3";
    case ENCODER_AAC:
    case ENCODER_HEAAC:
    case ENCODER_HEAACV2:
      return "adts";
    case ENCODER_OPUS:
      return "opus";
    case ENCODER_VORBIS:
      return "oga";
    case ENCODER_FLAC:
      return "flac";
    case ENCODER_MP2:
      return "mp2";
    case ENCODER_S16BE:
      return "s16be";
    case ENCODER_S16LE:
      return "s16le";
    case ENCODER_S24BE:
      return "s24be";
    case ENCODER_S24LE:
      return "s24le";
    case ENCODER_S32BE:
      return "s32be";
    case ENCODER_S32LE:
      return "s32le";
    case ENCODER_F32BE:
      return "f32be";
    case ENCODER_F32LE:
      return "f32le";
    default:
      return nullptr;
  }
}

std::string MpegtsSecondsText(float seconds) {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // the muxer reads "0.5", never "0,5"
  // Six significant digits hide the widening error, so 0.1f comes out as "0.1".
  out << static_cast<double>(seconds);
  return out.str();
}
