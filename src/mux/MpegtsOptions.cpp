#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "log/Log.h"
#include "mux/NetworkRules.h"
#include "mux/StreamerMux.h"

namespace {

// The base rate allows one PES a second. The muxer ends an Opus PES before it
// holds 120 ms, so with 20 ms frames every 100 ms; each further PES leaves a
// transport packet part-filled, which at low bitrates is most of the stream.
constexpr double kOpusExtraPes = 9.0;

}  // namespace

int CStreamer_mux::ComputedMuxRate(double& pps) const {
  // A negative bitrate counts as none.
  uint32_t rate = bitrate > 0 ? static_cast<uint32_t>(bitrate) : 0;
  // The host is told not to set a bitrate for the lossless kinds, which carry
  // their full sample rate: a mux rate below it makes an invalid stream.
  if (IsLosslessKind(encoderKind))
    rate = std::max(rate, static_cast<uint32_t>(GetMaxBitrate(channels, sampleRate)));
  pps = 4.0 + std::ceil(static_cast<double>(rate) / 1424.0) + 1.0 + 1.0;
  if (encoderKind == ENCODER_OPUS) pps += kOpusExtraPes;
  if (encoderKind != ENCODER_SMPTE302M) pps *= 1.05;
  // Near the top of the bitrate range the packets need more than an int holds.
  return static_cast<int>(std::min(1504.0 * pps, static_cast<double>(INT_MAX)));
}

void CStreamer_mux::BuildMpegtsOptions(bool forHls) {
  std::vector<std::string> entries;
  if (!serviceType.empty())
    entries.push_back("mpegts_service_type=" + serviceType);
  else if (encoderKind == ENCODER_MP2)
    entries.push_back("mpegts_service_type=digital_radio");
  else
    entries.push_back("mpegts_service_type=advanced_codec_digital_radio");

  serviceMetadata.Set("service_name", (advertisedName.empty() ? agentTitle : advertisedName).c_str());
  serviceMetadata.Set("service_provider", description.empty() ? "TALVEX" : description.c_str());
  if (encoderKind == ENCODER_SMPTE302M) encoderOptions.Set("frame_size", "224");
  if (forHls) return;

  // The transport stream runs at a constant rate computed from the bitrate: an
  // Opus encoder left variable overshoots it (twice the bitrate on tonal audio,
  // 6.5 kbit/s for 1 kbit/s) and the program clock overtakes the audio.
  if (encoderKind == ENCODER_OPUS) encoderOptions.Set("vbr", "off");

  if (pesDataAlign) entries.push_back("mpegts_flags=+pes_data_align");
  entries.push_back("pat_period=" + MpegtsSecondsText(patPeriod));
  entries.push_back("sdt_period=" + MpegtsSecondsText(sdtPeriod));
  entries.push_back("pcr_period=" + std::to_string(pcrPeriod));
  double pps = 0;
  int computed = ComputedMuxRate(pps);
  int rate = muxRate != 0 ? muxRate : computed;
  LOG_MAIN(5) << logPrefix << ": Using MPEG-TS mux rate " << rate << " ("
              << static_cast<long long>(std::ceil(pps)) << " pkt/s)";
  entries.push_back("muxrate=" + std::to_string(rate));
  entries.push_back("max_delay=" + std::to_string(static_cast<int>(maxDelay * 1000.0f * 1000.0f)));

  if (muxerName == "rtp_mpegts") {
    std::string joined;
    for (const std::string& e : entries) joined += e + ":";
    muxerOptions.Set("mpegts_muxer_options", joined.c_str());
    return;
  }
  for (const std::string& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    muxerOptions.Set(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
  }
}
