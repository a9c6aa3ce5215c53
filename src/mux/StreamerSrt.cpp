#include "mux/StreamerSrt.h"

#include <srt/srt.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/url.h>
}

#include "log/Log.h"
#include "mux/NetworkRules.h"
#include "mux/SrtLog.h"

namespace {

constexpr uint64_t kSrtWord = 0x11305;
constexpr uint64_t kSrtMpegtsWord = 0x2011335;
constexpr uint64_t kSrtEncoders = 0xCF;           // mp3, aac, heaac, heaacv2, flac, mp2
constexpr uint64_t kSrtMpegtsEncoders = 0x1009F;  // mp3, aac, heaac, heaacv2, opus, mp2, smpte302m
constexpr uint16_t kDefaultPort = 1935;

// Limits of the SRT library: it refuses other values only when the socket is
// set up, where the host would see a bare "Input/output error".
constexpr size_t kMinPassPhrase = 10;
constexpr size_t kMaxPassPhrase = 80;
constexpr size_t kMaxStreamId = 512;
// The media library reads each URL option into a buffer of 1024 bytes and
// cuts longer values without a word, so a longer encoded id would reach the
// peer changed.
constexpr size_t kMaxEncodedOption = 1023;

// How long Close waits at most for the peer to take what is still queued, and
// how often it looks.
constexpr std::chrono::milliseconds kDrainBound{2000};
constexpr std::chrono::milliseconds kDrainPoll{5};

constexpr const char* kNeedsId = "SRT needs an ID";
constexpr const char* kIdTooLong = "SRT ID is too long";
constexpr const char* kPassPhraseLength = "SRT pass phrase must have 10 to 80 characters";
constexpr const char* kPassPhraseRefused = "the SRT listener refused the pass phrase";
constexpr const char* kPassPhraseOneSide =
    "the SRT listener refused the stream: only one side has a pass phrase";

}  // namespace

CStreamer_srt::CStreamer_srt(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {
  SrtLog_Install();
}

CStreamer_srt::~CStreamer_srt() { Close(); }

bool CStreamer_srt::Close() {
  DrainOutput();
  return CStreamer_mux::Close();
}

// Closing at once would drop what the peer has not acknowledged yet, and the
// peer drops what it still holds back for its latency when the connection
// ends: the last packets wait for both, within a bound.
void CStreamer_srt::DrainOutput() {
  if (!outputContext || !outputContext->pb || !headerWritten) return;
  headerWritten = false;
  av_write_trailer(outputContext.get());
  avio_flush(outputContext->pb);
  const int socket = ffurl_get_file_handle(static_cast<URLContext*>(outputContext->pb->opaque));
  if (socket < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  auto waitMore = [&] {
    if (srt_getsockstate(socket) != SRTS_CONNECTED || std::chrono::steady_clock::now() >= deadline ||
        CheckTimeout())
      return false;
    std::this_thread::sleep_for(kDrainPoll);
    return true;
  };
  for (;;) {
    size_t blocks = 0;
    size_t bytes = 0;
    if (srt_getsndbuffer(socket, &blocks, &bytes) < 0) return;  // else the time span it holds
    if (blocks == 0) break;
    if (!waitMore()) return;
  }
  int latency = 0;
  int size = sizeof latency;
  if (srt_getsockflag(socket, SRTO_PEERLATENCY, &latency, &size) != 0) return;
  // The peer's delay counts from when a packet was sent, and its reader needs
  // a moment after that: twice the delay covers both.
  const auto delivered = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(latency);
  while (std::chrono::steady_clock::now() < delivered && waitMore()) {
  }
}

uint64_t CStreamer_srt::GetCapabilityFlags() {
  return WithTtlCapability(protocolKind == PROTOCOL_SRT_MPEGTS ? kSrtMpegtsWord : kSrtWord);
}

uint64_t CStreamer_srt::GetEncoderMask() {
  return protocolKind == PROTOCOL_SRT_MPEGTS ? kSrtMpegtsEncoders : kSrtEncoders;
}

uint16_t CStreamer_srt::GetDefaultPort() { return kDefaultPort; }

bool CStreamer_srt::SetupOutput() {
  if (protocolKind == PROTOCOL_SRT_MPEGTS) {
    muxerName = "mpegts";
    BuildMpegtsOptions(false);
  } else {
    const char* muxer = PlainMuxer(encoderKind, kSrtEncoders);
    if (!muxer) return Refuse(std::string(": ") + kEncoderNotSupported, kEncoderNotSupported);
    muxerName = muxer;
  }
  urlScheme = "srt";

  if (mount.empty()) return Refuse(std::string(": ") + kNeedsId, kNeedsId);
  if (mount.size() > kMaxStreamId || UrlQueryEncode(mount).size() > kMaxEncodedOption)
    return Refuse(": SRT ID of " + std::to_string(mount.size()) + " bytes is too long", kIdTooLong);
  urlOptions.Set("transtype", "live");
  urlOptions.Set("streamid", mount.c_str());

  if (!password.empty()) {
    if (password.size() < kMinPassPhrase || password.size() > kMaxPassPhrase)
      return Refuse(": SRT pass phrase of " + std::to_string(password.size()) + " bytes, must have 10 to 80",
                    kPassPhraseLength);
    LOG_MAIN(8) << logPrefix << ": SRT using encryption";
    // An I/O option, not part of the query: the media library writes the URL
    // into its connect failure lines, which reach the host's log.
    ioOptions.Set("passphrase", password.c_str());
  } else {
    LOG_MAIN(8) << logPrefix << ": SRT not using encryption (use password)";
  }

  if (payloadSize != 0) {
    if (const char* refused = RefusedPayloadSize(logPrefix, protocolKind, payloadSize)) {
      Fail(STATE_PREPARE_FAILED, refused);
      return false;
    }
    LOG_MAIN(7) << logPrefix << ": Limit payload size to " << payloadSize;
    ioOptions.Set("payload_size", static_cast<long long>(payloadSize));
  }

  SetMulticastOptions("ipttl");
  BuildUrl(true, 1, 1);
  return true;
}

bool CStreamer_srt::ForceGlobalHeader() { return false; }

// The media library's SRT protocol gives these codes to the listener's
// reject reasons about encryption.
std::string CStreamer_srt::OpenErrorText(int code, const std::vector<std::string>& mediaLines) {
  if (code == AVERROR(EACCES)) return kPassPhraseRefused;
  if (code == AVERROR(ENOKEY)) return kPassPhraseOneSide;
  return CStreamer_mux::OpenErrorText(code, mediaLines);
}

bool CStreamer_srt::Refuse(const std::string& logLine, const char* status) {
  LOG_MAIN(2) << logPrefix << logLine;
  Fail(STATE_PREPARE_FAILED, status);
  return false;
}
