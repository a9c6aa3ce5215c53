#include "mux/StreamerRtp.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/AvHandles.h"
#include "fec/RtpFec.h"
#include "log/Log.h"
#include "mux/NetworkRules.h"
#include "mux/StreamerUdp.h"

namespace {

constexpr uint64_t kRtpWord = 0x659F30;
constexpr uint64_t kRtpMpegtsWord = 0x26D1F30;
constexpr uint64_t kRtpPrompegWord = 0xD59F30;
constexpr uint64_t kRtpMpegtsPrompegWord = 0x2DD1F30;
constexpr uint64_t kRtpMatrixWord = 0x759F30;
constexpr uint64_t kRtpMpegtsMatrixWord = 0x27D1F30;
constexpr uint64_t kRtpEncoders = 0x79F;          // mp3, aac, heaac, heaacv2, opus, mp2, s16be, s16le, s24be
constexpr uint64_t kRtpMpegtsEncoders = 0x1009F;  // mp3, aac, heaac, heaacv2, opus, mp2, smpte302m
constexpr uint16_t kDefaultPort = 5004;

constexpr uint32_t kRtpHeader = 12;
constexpr int kMpegtsClock = 90000;

constexpr const char* kPayloadAboveFecMaximum = "payload size is above maximum possible with FEC";

// The media library describes every stream of the output on a port of its
// own (and none of an AAC stream without global header), while rtp_mpegts
// sends one transport stream of the static payload type 33 on the stream's
// port: the library writes the session lines of a stream-less context, and
// the one media line follows.
std::string TransportStreamDescription(const AVFormatContext& output, const std::string& name, int port) {
  AvFormatContextPtr session(avformat_alloc_context());
  if (!session) return {};
  session->url = av_strdup(output.url);
  av_dict_copy(&session->metadata, output.metadata, 0);
  // The session name the muxer layer's description gives.
  const AVDictionaryEntry* title = av_dict_get(session->metadata, "title", nullptr, 0);
  if (!title || !*title->value)
    av_dict_set(&session->metadata, "title", name.empty() ? kDefaultStreamTitle : name.c_str(), 0);
  std::string buffer(16384, '\0');
  AVFormatContext* contexts[] = {session.get()};
  if (!session->url || av_sdp_create(contexts, 1, buffer.data(), static_cast<int>(buffer.size())) != 0)
    return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer + "m=video " + std::to_string(port) + " RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n";
}

}  // namespace

CStreamer_rtp::CStreamer_rtp(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

CStreamer_rtp::~CStreamer_rtp() { Close(); }

uint64_t CStreamer_rtp::GetCapabilityFlags() {
  const bool mpegts = protocolKind == PROTOCOL_RTP_MPEGTS;
  uint64_t word;
  if (fecKind == FEC_KIND_PROMPEG)
    word = mpegts ? kRtpMpegtsPrompegWord : kRtpPrompegWord;
  else if (fecLevel == FEC_LEVEL_1D || fecLevel == FEC_LEVEL_2D)
    word = mpegts ? kRtpMpegtsMatrixWord : kRtpMatrixWord;
  else
    word = mpegts ? kRtpMpegtsWord : kRtpWord;
  return WithTtlCapability(word);
}

uint64_t CStreamer_rtp::GetEncoderMask() {
  return protocolKind == PROTOCOL_RTP_MPEGTS ? kRtpMpegtsEncoders : kRtpEncoders;
}

uint16_t CStreamer_rtp::GetDefaultPort() { return kDefaultPort; }

bool CStreamer_rtp::Connect(const WrappedTimeout& timeout) {
  if (!RenewOutput()) return false;
  SetDefaultTitle();
  // Each connect hands the host a fresh description with the first audio block.
  sdpNotified = false;
  return CStreamer_mux::Connect(timeout);
}

int CStreamer_rtp::GetMaxPayload() {
  return effectivePayloadSize < kRtpHeader ? 0 : static_cast<int>(effectivePayloadSize - kRtpHeader);
}

bool CStreamer_rtp::SetupOutput() {
  fecDescriptionMode = 0;
  effectivePayloadSize = 0;
  if (protocolKind == PROTOCOL_RTP_MPEGTS) {
    muxerName = "rtp_mpegts";
    BuildMpegtsOptions(false);
    if (payloadSize == 0) effectivePayloadSize = kTsPacketSize;
  } else {
    muxerName = "rtp";
    if (TakesPacketSize(encoderKind) && payloadSize == 0) effectivePayloadSize = kPcmDatagramPayload;
    if (encoderKind == ENCODER_OPUS) {
      ChooseOpusFrameDuration(*this, "RTP");
      // The RTP muxer refuses an Opus packet larger than one payload, and a
      // variable bitrate overshoots the frame size chosen from the bitrate.
      encoderOptions.Set("vbr", "off");
    }
    if (rtpPayloadType != 0) muxerOptions.Set("payload_type", static_cast<long long>(rtpPayloadType));
  }
  urlScheme = "rtp";

  if (effectivePayloadSize == 0) effectivePayloadSize = payloadSize;
  if (effectivePayloadSize != 0) {
    const uint32_t p = effectivePayloadSize;
    if (const char* refused = RefusedPayloadSize(logPrefix, protocolKind, p)) {
      lastError = refused;
      return false;
    }
    LOG_MAIN(7) << logPrefix << ": Limit payload size to " << p;
    // The datagram carries the payload behind the RTP header.
    const auto packet = static_cast<long long>(p + kRtpHeader);
    ioOptions.Set("pkt_size", packet);
    if (TakesPacketSize(encoderKind)) muxerOptions.Set("packetsize", packet);
  }

  if (fecLevel != FEC_LEVEL_NONE && !SetupFec()) return false;
  SetMulticastOptions("ttl");
  if (!localAddress.empty()) urlOptions.Set("localaddr", localAddress.c_str());
  BuildUrl(true, 0, 0);
  return true;
}

// The largest RTP packet, header included, that the muxer makes of the
// effective payload size; 0 without one.
uint32_t CStreamer_rtp::LargestRtpPacket() {
  const uint32_t p = effectivePayloadSize;
  if (p == 0) return 0;
  if (protocolKind == PROTOCOL_RTP_MPEGTS) return kRtpHeader + p / kTsPacketSize * kTsPacketSize;
  // Raw samples go out one frame a packet, the frame sized to the payload.
  const int samples = PayloadFrameSamples(encoderKind, GetMaxPayload(), channels);
  if (samples > 0)
    return kRtpHeader + static_cast<uint32_t>(samples) * PayloadSampleBytes(encoderKind) *
                            static_cast<uint32_t>(channels > 1 ? channels : 1);
  return kRtpHeader + p;
}

bool CStreamer_rtp::SetupFec() {
  const RtpFecChoice c =
      ChooseRtpFec(protocolKind == PROTOCOL_RTP_MPEGTS, fecKind, fecLevel, fecRows, fecColumns);
  if (!c.error.empty()) {
    LOG_MAIN(2) << logPrefix << ": " << c.error;
    Fail(STATE_PREPARE_FAILED, c.error);
    return false;
  }
  // A FEC packet is its media packet and a header: it must fit the FEC socket's datagram.
  const uint32_t largest = LargestRtpPacket();
  if (largest == 0) {
    // No payload size: the muxer would fill the media library's own datagrams.
    LOG_MAIN(7) << logPrefix << ": Limit payload size to " << c.maxMediaPacket - kRtpHeader << " for FEC";
    ioOptions.Set("pkt_size", static_cast<long long>(c.maxMediaPacket));
  } else if (largest > c.maxMediaPacket) {
    LOG_MAIN(2) << logPrefix << ": payload size " << effectivePayloadSize << " gives RTP packets of "
                << largest << " bytes, above the " << c.maxMediaPacket << " that FEC packets can carry";
    Fail(STATE_PREPARE_FAILED, kPayloadAboveFecMaximum);
    return false;
  }
  ioOptions.Set("fec", c.option.c_str());
  fecDescriptionMode = c.descriptionMode;
  return true;
}

std::string CStreamer_rtp::GetSdp() {
  const bool mpegts = protocolKind == PROTOCOL_RTP_MPEGTS;
  std::string text;
  if (!mpegts)
    text = CStreamer_mux::GetSdp();
  else if (outputContext)
    text = TransportStreamDescription(*outputContext, advertisedName, port);
  if (text.empty() || fecDescriptionMode == 0) return text;
  RtpFecSdp d;
  d.prompeg = UsesPrompeg(mpegts, fecKind);
  d.fecKind = fecKind;
  d.descriptionMode = fecDescriptionMode;
  d.port = port;
  d.clock = mpegts ? kMpegtsClock : sampleRate;
  d.columns = fecColumns;
  d.rows = fecRows;
  d.repairWindow = PrompegRepairWindow(fecColumns, fecRows, effectivePayloadSize, bitrate);
  return text + RtpFecSdpLines(d);
}

void CStreamer_rtp::OnSdpChanged() {
  std::string text = GetSdp();
  std::lock_guard lock(sdpMutex);
  sdp = std::move(text);
}
