#include "shout/StreamerShout.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/NameTables.h"
#include "core/QueueCongestion.h"
#include "log/Log.h"
#include "mux/TlsRefusal.h"

// The classic setters (name, genre, url, description, format) are the ones this
// class is built on; the library marks them as superseded.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr const char* kOverflow = "shout overflow buffers";
constexpr const char* kBadCombination = "Invalid protocol/encoder combination";
constexpr const char* kLineBreak = "Line breaks are not allowed in the ";
constexpr const char* kNotPrepared = "Stream is not prepared";
constexpr const char* kPreparePrefix = ": Prepare: ";
constexpr int kOggBufferSize = 32768;
constexpr int64_t kQueueReportInterval = 1000000000;
constexpr uint64_t kIcecastCapabilities = kServerCapabilities;
// ICY has no field for record byte 11.
constexpr uint64_t kShoutcastCapabilities = kServerCapabilities & ~uint64_t{CAP_RECORD11};
constexpr uint64_t kIcecastEncoders = 127;   // ENCODER_MP3 to ENCODER_FLAC
constexpr uint64_t kShoutcastEncoders = 15;  // ENCODER_MP3 to ENCODER_HEAACV2

int64_t NowNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ErrorText(int code) {
  const char* text = shout_get_error_text(nullptr, code);
  return text ? text : "";
}

// The library's text of the code, which hosts know; a refused certificate
// says why after it.
std::string ConnectErrorText(shout_t* s, int code) {
  const char* certificate = nullptr;
  const long result = code == SHOUTERR_TLSBADCERT ? shout_get_tls_refusal(s, &certificate) : 0;
  const std::string text = ErrorText(code);
  return result ? text + ": " + TlsRefusalText(shout_get_host(s), result, certificate) : text;
}

// The write callback of the Ogg muxer's I/O context.
int ShoutWritePacket(void* opaque, const uint8_t* bytes, int length) {
  const int r = static_cast<CStreamer_shout*>(opaque)->SendData(bytes, length);
  if (r < 0) return r;
  return r == length ? 0 : -1;
}

bool IsIcecastKind(int kind) { return kind == PROTOCOL_ICECAST2X || kind == PROTOCOL_ICECAST20; }

}  // namespace

CStreamer_shout::CStreamer_shout(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

CStreamer_shout::~CStreamer_shout() { Close(); }

// The protocol kind itself decides the capability word, the effective kind the encoders.
uint64_t CStreamer_shout::GetCapabilityFlags() {
  return IsIcecastKind(protocolKind) ? kIcecastCapabilities : kShoutcastCapabilities;
}

uint64_t CStreamer_shout::GetEncoderMask() {
  return IsIcecastKind(EffectiveProtocolKind()) ? kIcecastEncoders : kShoutcastEncoders;
}

bool CStreamer_shout::IsOggKind() const {
  return encoderKind == ENCODER_OPUS || encoderKind == ENCODER_VORBIS || encoderKind == ENCODER_FLAC;
}

// A title update holds the metadata lock for as long as its request waits (up
// to its deadline); the driving thread ends that request rather than wait for
// it. The abort is repeated because a request may not have its connection yet,
// and updates that come meanwhile give way (SetMetadata).
std::unique_lock<std::mutex> CStreamer_shout::LockEndingTitleRequest() {
  std::unique_lock lock(metadataMutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  ++handleWanted;
  while (!lock.try_lock()) {
    shout_abort_metadata(shout.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  --handleWanted;
  return lock;
}

bool CStreamer_shout::SelectEncoder(unsigned kind) {
  // The previous output ends first, while its handle and its encoder kind still
  // hold, so an Ogg trailer reaches the connection it belongs to.
  if (shout) CStreamer_mux::Close();
  if (!CStreamer_mux::SelectEncoder(kind)) {
    SetState(STATE_IDLE);
    return false;
  }
  ShoutPtr old;
  {
    // A title update reads the handle under this lock.
    auto lock = LockEndingTitleRequest();
    old = std::move(shout);
    shout.reset(shout_new());
  }
  old.reset();
  if (!shout) {
    SetState(STATE_IDLE);
    LOG_MAIN(2) << logPrefix << ": shout_new failed";
    return false;
  }
  SetState(STATE_ENCODER_SET);
  return true;
}

// The texts below end up in request lines; a line break would let them add
// lines of their own.
bool CStreamer_shout::RefuseLineBreaks() {
  const std::pair<const char*, const std::string*> texts[] = {
      {"mount", &mount},
      {"agent", &agentTitle},
      {"name", &advertisedName},
      {"genre", &genre},
      {"url", &url},
      {"description", &description},
      // The ICY request sends the password as a line of its own.
      {"password", protocolKind == PROTOCOL_SHOUTCAST_V1 ? &password : nullptr}};
  for (const auto& [field, text] : texts) {
    if (!text || text->find_first_of("\r\n") == std::string::npos) continue;
    lastError = std::string(kLineBreak) + field;
    LOG_MAIN(2) << logPrefix << ": Prepare: " << lastError;
    return false;
  }
  return true;
}

bool CStreamer_shout::ApplyLibrarySettings() {
  auto lock = LockEndingTitleRequest();  // a title update reads these settings
  shout_t* s = shout.get();
  if (!caFile.empty()) shout_set_ca_file(s, caFile.c_str());
  if (!caDirectory.empty()) shout_set_ca_directory(s, caDirectory.c_str());
  if (!tlsVerify) shout_set_tls(s, SHOUT_TLS_DISABLED);

  unsigned protocol;
  switch (protocolKind) {
    case PROTOCOL_ICECAST2X:
      protocol = SHOUT_PROTOCOL_HTTP_XSL;
      break;
    case PROTOCOL_ICECAST20:
      protocol = SHOUT_PROTOCOL_HTTP;
      break;
    case PROTOCOL_SHOUTCAST_V1:
      protocol = SHOUT_PROTOCOL_ICY;
      break;
    default:
      lastError = std::string("bad stream kind ") + ProtocolName(static_cast<unsigned>(protocolKind));
      LOG_MAIN(2) << logPrefix << kPreparePrefix << lastError;
      return false;
  }
  // The log line carries kPreparePrefix; the status text goes without it.
  auto ok = [this](int r, const char* message) {
    if (r >= 0) return true;
    lastError = message + ErrorText(r);
    LOG_MAIN(2) << logPrefix << kPreparePrefix << message << r;
    return false;
  };
  const std::string mime = GetEncoderMime();
  const std::string rate = std::to_string(sampleRate);
  const std::string channelCount = std::to_string(channels);
  const std::string kilobits = std::to_string(static_cast<unsigned>(bitrate) / 1000);
  return ok(shout_set_format(s, IsOggKind() ? SHOUT_FORMAT_OGG : SHOUT_FORMAT_MP3),
            "shout_set_format failed: ") &&
         ok(shout_set_protocol(s, protocol), "shout_set_protocol failed: ") &&
         ok(shout_set_mimetype(s, mime.c_str()), "shout_set_mimetype failed: ") &&
         (localAddress.empty() ||
          ok(shout_set_bindip(s, localAddress.c_str()), "shout_set_bindip failed: ")) &&
         ok(shout_set_host(s, host.c_str()), "shout_set_host failed: ") &&
         ok(shout_set_port(s, port), "shout_set_port failed: ") &&
         ok(shout_set_user(s, user.c_str()), "shout_set_user failed: ") &&
         ok(shout_set_password(s, password.c_str()), "shout_set_password failed: ") &&
         ok(shout_set_mount(s, mount.c_str()), "shout_set_mount failed: ") &&
         ok(shout_set_name(s, advertisedName.c_str()), "shout_set_name failed: ") &&
         ok(shout_set_description(s, description.c_str()), "shout_set_description failed: ") &&
         ok(shout_set_genre(s, genre.c_str()), "shout_set_genre failed: ") &&
         ok(shout_set_url(s, url.c_str()), "shout_set_url failed: ") &&
         ok(shout_set_agent(s, agentTitle.c_str()), "shout_set_agent failed: ") &&
         ok(shout_set_public(s, isPublic ? 1 : 0), "shout_set_public failed: ") &&
         ok(shout_set_nonblocking(s, 1), "shout_set_nonblocking failed: ") &&
         ok(shout_set_audio_info(s, SHOUT_AI_SAMPLERATE, rate.c_str()), "set samplerate failed: ") &&
         ok(shout_set_audio_info(s, SHOUT_AI_CHANNELS, channelCount.c_str()), "set channels failed: ") &&
         ok(shout_set_audio_info(s, SHOUT_AI_BITRATE, kilobits.c_str()), "set bitrate failed: ");
}

bool CStreamer_shout::FailPrepare(int newState, const std::string& text) {
  Close();
  Fail(newState, text);
  return false;
}

bool CStreamer_shout::PrepareOgg() {
  muxerName = "oga";
  auto* buffer = static_cast<unsigned char*>(av_malloc(kOggBufferSize));
  if (!buffer) return FailPrepare(STATE_PREPARE_FAILED, MediaErrorText(AVERROR(ENOMEM)));
  customIo.reset(avio_alloc_context(buffer, kOggBufferSize, 1, this, nullptr, ShoutWritePacket, nullptr));
  if (!customIo) {
    av_free(buffer);
    return FailPrepare(STATE_PREPARE_FAILED, MediaErrorText(AVERROR(ENOMEM)));
  }
  // The output's opaque pointer stays unset: the muxer's own messages carry no
  // stream prefix.
  const int r = AllocOutputContext("oga");
  if (r < 0) {
    LOG_MAIN(2) << logPrefix << ":  format context alloc failed !";
    return FailPrepare(STATE_PREPARE_FAILED, MediaErrorText(r));
  }
  if (outputContext->oformat->flags & AVFMT_NOSTREAMS) {
    LOG_MAIN(2) << logPrefix << ":  format has no stream failed !";
    return FailPrepare(STATE_PREPARE_FAILED, kBadCombination);
  }
  outputContext->pb = customIo.get();
  outputContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  audioStream = avformat_new_stream(outputContext.get(), encoder);
  if (!audioStream) {
    LOG_MAIN(2) << logPrefix << ":  stream add failed !";
    return FailPrepare(STATE_PREPARE_FAILED, kBadCombination);
  }
  audioStream->id = static_cast<int>(outputContext->nb_streams) - 1;
  return true;
}

bool CStreamer_shout::Prepare(const PrepareParams& params) {
  // A repeated ApplySettings releases the output and encoder of the previous
  // one; the handle stays, it belongs to the encoder selection.
  if (outputContext || codecContext || customIo) CStreamer_mux::Close();
  preparedParams = params;
  if (shout) {
    // The library takes settings only while unconnected: new settings end the
    // old connection, as they do for the muxer classes.
    auto lock = LockEndingTitleRequest();
    shout_close(shout.get());
  }
  SetState(STATE_ENCODER_SET);
  if (!Configure(params)) return false;
  if (!RefuseLineBreaks() || !ApplyLibrarySettings()) return false;

  const bool ogg = IsOggKind();
  if (ogg && !PrepareOgg()) return false;
  if (!AllocEncoderContext()) return false;
  // MP3 and AAC go out as they come (AAC as ADTS), so only Ogg gets global headers.
  if (ogg) encoderOptions.Set("flags", "global_header");
  if (!OpenEncoder() || !AllocInputFrame()) return false;

  if (ogg) {
    audioStream->time_base = codecContext->time_base;
    audioStream->pts_wrap_bits = 64;
    const int r = avcodec_parameters_from_context(audioStream->codecpar, codecContext);
    if (r < 0) {
      LOG_MAIN(2) << logPrefix << ":  avcodec_parameters_from_context failed !";
      return FailPrepare(STATE_PREPARE_FAILED, MediaErrorText(r));
    }
  }
  SetState(STATE_PREPARED);
  connectReportArmed = true;
  return true;
}

bool CStreamer_shout::Connect(const WrappedTimeout& timeout) {
  // A handle that was connected keeps saying so after its socket failed: a new
  // Connect starts from a closed handle and a fresh encoder and Ogg stream, as
  // the muxer classes do. The renewal is no new Prepare for the refusal report.
  if (shout && connectTried) {
    const bool reportArmed = connectReportArmed;
    if (!RenewOutput()) return false;
    connectReportArmed = reportArmed;
  }
  // A refused Prepare leaves no encoder: a connection would carry nothing.
  if (!shout || !codecContext || !avcodec_is_open(codecContext) || !inputFrame) {
    Fail(STATE_PREPARE_FAILED, kNotPrepared);
    return false;
  }
  connectTried = true;
  SetState(STATE_CONNECTING);
  lastError.clear();  // the failure of an earlier connection is no longer the news
  const int r = shout_open(shout.get());
  if (r == SHOUTERR_SUCCESS || r == SHOUTERR_CONNECTED) {
    connectReportArmed = true;
    SetState(STATE_CONNECTED);
    return true;
  }
  if (r == SHOUTERR_BUSY || r == SHOUTERR_UNCONNECTED) {
    // The loop does not wait by itself: the host's callback paces it.
    int code = SHOUTERR_BUSY;
    while (!timeout(1)) {
      code = shout_get_connected(shout.get());
      if (code == SHOUTERR_BUSY) continue;
      if (code == SHOUTERR_CONNECTED) {
        MoveState(STATE_CONNECTING, STATE_CONNECTED);
        return State() == STATE_CONNECTED;
      }
      break;
    }
    Fail(STATE_FAILED, timeout(0) ? std::string(kConnectTimeout) : ConnectErrorText(shout.get(), code));
    return false;
  }
  Fail(STATE_FAILED, ConnectErrorText(shout.get(), r));
  if (connectReportArmed) {
    LOG_MAIN(9) << logPrefix << ": shout_open connection failed " << r << " (" << ErrorText(r) << ")";
    connectReportArmed = false;
  }
  return false;
}

void CStreamer_shout::Abort() {
  if (shout) shout_abort_metadata(shout.get());
}

bool CStreamer_shout::Close() {
  // The Ogg trailer goes out through the handle, so the output ends first.
  CStreamer_mux::Close();
  if (shout) {
    auto lock = LockEndingTitleRequest();  // a title update may be using the handle
    const int r = shout_close(shout.get());
    if (r < 0 && r != SHOUTERR_UNCONNECTED) {
      LOG_MAIN(2) << logPrefix << ": shout_close failed " << r << " (" << ErrorText(r) << ")";
      return false;
    }
    shout.reset();
  }
  SetState(STATE_IDLE);
  return true;
}

int CStreamer_shout::SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) {
  // Ogg: the muxer writes the header before the first packet and hands its
  // pages back through ShoutWritePacket.
  if (customIo) return CStreamer_mux::SendPacket(packet, pts, duration);
  return SendData(packet->data, packet->size);
}

int CStreamer_shout::SendData(const uint8_t* bytes, int length) {
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const int r = IsOggKind() ? shout_send(shout.get(), bytes, size)
                            : static_cast<int>(shout_send_raw(shout.get(), bytes, size));
  if (r < 0) {
    Fail(STATE_FAILED, ErrorText(r));
    LOG_MAIN(2) << logPrefix << ": shout_send failed " << r << " (" << ErrorText(r) << ")";
    return -1;
  }
  // A dropped chunk lost audio the stream had already accepted.
  if (shout_get_queue_dropped(shout.get()) != 0) {
    Fail(STATE_FAILED, kOverflow);
    LOG_MAIN(2) << logPrefix << ": shout_send overflow buffers";
    return -1;
  }
  WatchQueue();
  return length;
}

void CStreamer_shout::WatchQueue() {
  const int fill = shout_get_queue_fill(shout.get());
  if (WatchQueueFill(*this, fill) != QueueBand::Between) return;
  if (State() == STATE_CONGESTED) {
    const int64_t now = NowNanoseconds();
    if (now - lastQueueReport > kQueueReportInterval) {
      LOG_MAIN(8) << logPrefix << ": Shout OVL has " << fill << " queued buffers";
      lastQueueReport = now;
    }
    queueClearReported = false;
  } else if (!queueClearReported) {
    LOG_MAIN(8) << logPrefix << ": Shout OVL has no more queued buffers";
    lastQueueReport = 0;
    queueClearReported = true;
  }
}
