#include "hls/StreamerHls.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>

#include "log/Log.h"
#include "storage/StoreFile.h"
#include "storage/StoreFtp.h"
#include "storage/StoreSftp.h"

namespace {

// Capability words by protocol kind.
constexpr uint64_t kCapsFile = CAP_MOUNT | CAP_USER | CAP_PASSWORD | CAP_RECORD10 | CAP_RECORD11 | CAP_HOST |
                               CAP_COMPLETE | CAP_SEGMENTS;
constexpr uint64_t kCapsFtp = kCapsFile | CAP_PORT | CAP_LOCAL_ADDRESS;
constexpr uint64_t kCapsSftp = kCapsFtp | CAP_SFTP_KEY;
constexpr uint64_t kCapsSync = CAP_MOUNT;

constexpr uint64_t kEncoderMask =
    (1u << ENCODER_MP3) | (1u << ENCODER_AAC) | (1u << ENCODER_HEAAC) | (1u << ENCODER_HEAACV2);

constexpr const char* kSegmentTemplate = "-%Y%m%d-%H%M%S.ts";
// What the template gives, for the clean-up: another stream whose base name
// begins with this one's ("radio" and "radio-hd") has longer names.
constexpr const char* kSegmentForm =
    "-????????"
    "-??????.ts";  // split: no trigraph
constexpr const char* kHlsFlags =
    "+delete_segments+discont_start+hls_delete_after+hls_wait_start+temp_file+stream_clock_names";
// Segment names carry whole seconds; shorter segments would run the names
// ahead of the clock (no two segments may share a name).
constexpr int kShortestSegmentMs = 1000;
// The muxer keeps its URLs in buffers of this many characters, terminator included.
constexpr size_t kMuxerUrlSize = 4096;
// A segment's temporary URL adds this much to the folder and base name.
constexpr size_t kSegmentUrlExtra = sizeof("txqueue://18446744073709551615/-20000101-000000.ts.tmp") - 1;

constexpr const char* kWildcardRefused = "wildcard char not allowed in URL";
constexpr const char* kEmptyFolder = "HLS folder is empty";
constexpr const char* kEmptyBaseName = "HLS base name is empty";
constexpr const char* kSeparatorInBaseName = "HLS base name must not contain a path separator";
constexpr const char* kNameTooLong = "HLS folder and base name too long";
constexpr const char* kSegmentTooShort =
    "HLS segment duration below 1 second: segment names carry whole seconds";

// '*' and '?' would widen the clean-up patterns, and '%' is expanded by the
// muxer's time formatting of the segment names.
bool HasWildcard(const std::string& text) { return text.find_first_of("*?%") != std::string::npos; }

// A double as a default text stream writes it (six significant digits), in
// the classic locale whatever the host's.
std::string DefaultFormat(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

}  // namespace

CStreamer_hls::CStreamer_hls(int kind, const std::string& name) : CStreamer_mux(kind, name) {}

// The trailer and the back-end's disconnect need the back-end, so the output
// is closed here, before the members go.
CStreamer_hls::~CStreamer_hls() { CStreamer_mux::Close(); }

uint64_t CStreamer_hls::GetCapabilityFlags() {
  switch (protocolKind) {
    case PROTOCOL_HLS_FILE:
      return kCapsFile;
    case PROTOCOL_HLS_SFTP:
      return kCapsSftp;
    case PROTOCOL_HLS_FTP:
      return kCapsFtp;
    default:
      return kCapsSync;
  }
}

uint64_t CStreamer_hls::GetEncoderMask() { return kEncoderMask; }

uint16_t CStreamer_hls::GetDefaultPort() {
  switch (EffectiveProtocolKind()) {
    case PROTOCOL_HLS_SFTP:
      return 22;
    case PROTOCOL_HLS_FTP:
      return 21;
    default:
      return 0;
  }
}

bool CStreamer_hls::UsesSubProtocol() { return protocolKind == PROTOCOL_HLS_SYNC; }

std::string CStreamer_hls::GetServerKey() { return backend ? backend->ServerKey() : std::string(); }

int CStreamer_hls::EncodeAndSend(const float* interleaved, const float* left, const float* right,
                                 uint64_t count, int64_t pts, const WrappedTimeout& timeout) {
  const int r = CStreamer_mux::EncodeAndSend(interleaved, left, right, count, pts, timeout);
  // The muxer's text of a refused packet is a bare code; the back-end's says why.
  if (r < 0 && outputFailed && !storeFailure.empty()) lastError = SendFailureText(storeFailure);
  return r;
}

int CStreamer_hls::SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) {
  // After a failure the muxer's files are in an unknown state: nothing more
  // goes into them before a new set-up.
  if (outputFailed) {
    SetState(STATE_FAILED);
    return kSendError;
  }
  if (backend) backend->failureText.clear();
  const int r = CStreamer_mux::SendPacket(packet, pts, duration);
  if (r < 0) {
    outputFailed = true;
    if (backend) storeFailure = backend->failureText;
  }
  return r;
}

bool CStreamer_hls::RefuseSetup(const std::string& text) {
  LOG_MAIN(2) << logPrefix << " " << text;
  lastError = text;
  return false;
}

bool CStreamer_hls::SetupOutput() {
  muxerName = "hls";
  urlScheme = "txqueue";
  outputFailed = false;
  storeFailure.clear();

  const int kind = EffectiveProtocolKind();
  backend.reset();
  std::string folder;
  if (kind == PROTOCOL_HLS_SFTP || kind == PROTOCOL_HLS_FTP) {
    // "server/dir": the directory is relative to the login directory.
    const size_t slash = host.find('/');
    server = host.substr(0, slash);
    folder = slash == std::string::npos ? std::string() : host.substr(slash + 1);
    if (kind == PROTOCOL_HLS_FTP)
      backend = std::make_shared<CStoreFtp>(logPrefix, server, user, password, localAddress, port);
    else
      backend = std::make_shared<CStoreSftp>(logPrefix, server, user, password, localAddress, port,
                                             sftpKeyText, sftpKeyFile, sftpServerKey);
  } else {
    backend = std::make_shared<CStoreFile>(logPrefix, user, password);
    folder = host;
    port = 0;
    portGiven = 0;
    // An empty local folder would publish into, and clean, the root of the file system.
    if (folder.empty()) return RefuseSetup(kEmptyFolder);
  }

  // The back-end's waits for its server end when the host's callback says time is up.
  backend->interruptCheck = [this] { return CheckTimeout(); };

  if (HasWildcard(folder) || HasWildcard(mount)) return RefuseSetup(kWildcardRefused);
  if (mount.empty()) return RefuseSetup(kEmptyBaseName);
  if (mount.find_first_of("/\\") != std::string::npos) return RefuseSetup(kSeparatorInBaseName);
  // The muxer would cut longer names short, and the back-end would get another file.
  if (folder.size() + 1 + mount.size() + kSegmentUrlExtra >= kMuxerUrlSize) return RefuseSetup(kNameTooLong);
  if (segmentDurationMs < kShortestSegmentMs) return RefuseSetup(kSegmentTooShort);

  // An empty directory of a server is that server's root.
  directory = folder.empty() ? std::string("/") : folder;
  if (directory.back() != '/') directory += '/';
  outputUrl = "txqueue://" + std::to_string(backend->Id()) + "/" + directory + mount + ".m3u8";

  const int64_t maxDelay = static_cast<int64_t>(segmentDurationMs) * 2000;
  muxerOptions.Set("hls_segment_filename", (mount + kSegmentTemplate).c_str());
  muxerOptions.Set("hls_flags", kHlsFlags);
  muxerOptions.Set("strftime", "1");
  muxerOptions.Set("hls_segment_type", "mpegts");
  muxerOptions.Set("hls_list_size", playlistLength);
  muxerOptions.Set("hls_time", DefaultFormat(segmentDurationMs / 1000.0).c_str());
  muxerOptions.Set("max_delay", std::min<int64_t>(maxDelay, std::numeric_limits<int32_t>::max()));

  cleanPattern = directory + mount + kSegmentForm;
  BuildMpegtsOptions(true);
  return true;
}

bool CStreamer_hls::OpenTarget() {
  if (!backend) return true;
  if (!backend->Connect(directory, lastError)) return false;
  // Segments and temporary segments that an earlier run of this stream left.
  backend->TryClean(cleanPattern);
  backend->TryClean(cleanPattern + ".tmp");
  return true;
}

void CStreamer_hls::CloseTarget() {
  if (backend) backend->Disconnect();
}

bool CStreamer_hls::AllowGlobalHeader() { return !IsAacKind(encoderKind); }

bool CStreamer_hls::WriteHeaderOnConnect() { return false; }
