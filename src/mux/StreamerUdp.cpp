/*
 * Picks the muxer, datagram size and URL for plain UDP output and leaves opening and sending to
 * the base class. SetupOutput settles the datagram size in effectivePayloadSize, from the
 * payloadSize setting or a default for the format, and GetMaxPayload reports it, so that value
 * means something only after a set-up. For Opus the encoder is tuned as well, because the frame
 * length decides how many bytes a packet has.
 */
#include "mux/StreamerUdp.h"

#include <iomanip>
#include <sstream>
#include <string>

#include "log/Log.h"
#include "mux/NetworkRules.h"

namespace {

constexpr uint64_t kUdpWord = CAP_HOST | CAP_PORT | CAP_LOCAL_ADDRESS | CAP_COMPLETE | CAP_PAYLOAD_SIZE;
constexpr uint64_t kUdpMpegtsWord = kUdpWord | CAP_RECORD10 | CAP_RECORD11 | CAP_MPEGTS;
constexpr uint64_t kUdpEncoders = 0xFFFF;         // every kind but smpte302m
constexpr uint64_t kUdpMpegtsEncoders = 0x1009F;  // mp3, aac, heaac, heaacv2, opus, mp2, smpte302m
constexpr uint16_t kDefaultPort = 16384;

constexpr const char* kHostEmpty = "host is empty";

// Relies on the PCM kinds being consecutive enumerators; a kind added outside this range would
// miss the PCM datagram size in SetupOutput.
bool IsPcmKind(int kind) { return kind >= ENCODER_S16BE && kind <= ENCODER_F32LE; }

// Opus frame durations as the log writes them: one significant digit.
std::string OneDigit(double value) {
  std::ostringstream out;
  out << std::setprecision(1) << value;
  return out.str();
}

// The default precision keeps 2.5 as "2.5" and 80 as "80" for the encoder option, where OneDigit
// would give "2" and "8e+01".
std::string DefaultFormat(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void ChooseOpusFrameDuration(CStreamer& s, const char* transport) {
  const int64_t limit = s.payloadSize != 0 ? s.payloadSize : 1460;
  // Encoded bytes per 2.5 ms.
  const auto b =
      static_cast<int64_t>(static_cast<double>(static_cast<uint32_t>(s.bitrate)) * 0.125 / 1000 * 2.5);
  double duration;
  // The longest duration whose estimated size stays below the limit wins. At 128000 bit/s b is 40,
  // so with a limit of 1460 six units of 20 ms (1920 bytes) and five (1600) are too many, and four
  // (1280) give 80 ms. 2.5 ms is the floor, taken even when b itself exceeds the limit.
  if (2 * b >= limit) {
    duration = 2.5;
  } else if (4 * b >= limit) {
    duration = 5;
  } else if (8 * b >= limit) {
    duration = 10;
  } else {
    int k = 6;
    while (k > 1 && k * 8 * b >= limit) --k;
    duration = 20.0 * k;
  }
  LOG_MAIN(7) << s.logPrefix << ": Opus select frame of " << OneDigit(duration)
              << " ms to limit payload size to " << static_cast<long long>(limit);
  s.encoderOptions.Set("frame_duration", DefaultFormat(duration).c_str());
  if (duration < 9.9) {
    LOG_MAIN(3) << s.logPrefix << ": Opus: " << transport << " payload size " << static_cast<long long>(limit)
                << " reduces Opus quality due to frame duration of " << OneDigit(duration);
    s.encoderOptions.Set("application", "lowdelay");
  }
}

CStreamer_udp::CStreamer_udp(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

CStreamer_udp::~CStreamer_udp() { Close(); }

uint64_t CStreamer_udp::GetCapabilityFlags() {
  return WithTtlCapability(protocolKind == PROTOCOL_UDP_MPEGTS ? kUdpMpegtsWord : kUdpWord);
}

uint64_t CStreamer_udp::GetEncoderMask() {
  return protocolKind == PROTOCOL_UDP_MPEGTS ? kUdpMpegtsEncoders : kUdpEncoders;
}

uint16_t CStreamer_udp::GetDefaultPort() { return kDefaultPort; }

bool CStreamer_udp::Connect(const WrappedTimeout& timeout) {
  if (!RenewOutput()) return false;
  SetDefaultTitle();
  return CStreamer_mux::Connect(timeout);
}

int CStreamer_udp::GetMaxPayload() { return static_cast<int>(effectivePayloadSize); }

bool CStreamer_udp::SetupOutput() {
  // Cleared first because a default left from an earlier set-up would win over a payloadSize set
  // since then.
  effectivePayloadSize = 0;
  if (protocolKind == PROTOCOL_UDP_MPEGTS) {
    muxerName = "mpegts";
    BuildMpegtsOptions(false);
    if (payloadSize == 0) effectivePayloadSize = kTsPacketSize;
  } else {
    const char* muxer = PlainMuxer(encoderKind, kUdpEncoders);
    if (!muxer) {
      LOG_MAIN(2) << logPrefix << ": " << kEncoderNotSupported;
      lastError = kEncoderNotSupported;
      return false;
    }
    muxerName = muxer;
    if (encoderKind == ENCODER_OPUS) ChooseOpusFrameDuration(*this, "UDP");
    if (IsPcmKind(encoderKind) && payloadSize == 0) effectivePayloadSize = kPcmDatagramPayload;
  }
  // A datagram needs somewhere to go; the media library would only answer
  // "Invalid argument" at connect.
  if (host.empty()) {
    LOG_MAIN(2) << logPrefix << ": " << kHostEmpty;
    lastError = kHostEmpty;
    return false;
  }
  urlScheme = "udp";

  // The two never compete: a default was stored above only with payloadSize at 0. If both are 0,
  // no size option is set and GetMaxPayload returns 0.
  const uint32_t p = effectivePayloadSize != 0 ? effectivePayloadSize : payloadSize;
  if (p != 0) {
    effectivePayloadSize = p;
    if (const char* refused = RefusedPayloadSize(logPrefix, protocolKind, p)) {
      lastError = refused;
      return false;
    }
    LOG_MAIN(7) << logPrefix << ": Limit payload size to " << p;
    ioOptions.Set("pkt_size", static_cast<long long>(p));
    if (TakesPacketSize(encoderKind)) muxerOptions.Set("packetsize", static_cast<long long>(p));
  }

  SetMulticastOptions("ttl");
  if (!localAddress.empty()) urlOptions.Set("localaddr", localAddress.c_str());
  BuildUrl(true, 0, 0);
  return true;
}
