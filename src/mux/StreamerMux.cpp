#include "mux/StreamerMux.h"

#include <algorithm>
#include <cstring>

#include "log/Log.h"
#include "log/MediaErrorCapture.h"
#include "mux/NetworkRules.h"
#include "mux/TlsRefusal.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr const char* kConnectFailed = "connect failed";
constexpr const char* kSendFailed = "Failed to send data";
// A transport stream of a fixed mux rate fills every gap in its time stamps
// with padding: a longer jump of the host's time stamps is a discontinuity.
constexpr int64_t kMaxTsJumpSeconds = 5;
// What the MPEG-TS muxer allows between two clock references of a stream without a mux rate.
constexpr int64_t kMaxPcrPeriodMicros = 100000;

int DropBytes(void* /*opaque*/, const uint8_t* /*bytes*/, int length) { return length; }

// An I/O that takes every byte and keeps none.
AvCustomIoPtr DiscardingIo() {
  constexpr int kSize = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kSize));
  if (!buffer) return nullptr;
  AvCustomIoPtr io(avio_alloc_context(buffer, kSize, 1, nullptr, nullptr, DropBytes, nullptr));
  if (!io) av_free(buffer);
  return io;
}

// Reports the options a media-library call left unused, one line each.
void ReportUnusedOptions(const std::string& prefix, const char* what, const AvDict& options) {
  if (options.Count() == 0 || !LogEnabled(MainLogger, 5)) return;
  LOG_MAIN(5) << prefix << ": " << what << " some options where not used !";
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(options.get(), e))) LOG_MAIN(5) << prefix << "   " << e->key << "=" << e->value;
}

}  // namespace

extern "C" int IoInterruptCallback(void* opaque) {
  auto* s = static_cast<CStreamer_mux*>(opaque);
  if (s->State() <= STATE_PREPARED) {
    LOG_MAIN(8) << s->logPrefix << ": timeout detected while connecting";
    return 1;
  }
  if (s->writeStarted && s->maxWriteWait.count() > 0 &&
      std::chrono::steady_clock::now() - *s->writeStarted > s->maxWriteWait) {
    s->writeStall =
        "write stalled for more than " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s->maxWriteWait).count()) + " s";
    LOG_DATA(2) << s->logPrefix << ": " << s->writeStall;
    return 1;
  }
  if (s->CheckTimeout()) {
    LOG_DATA(7) << s->logPrefix << ": timeout detected while sending";
    return 1;
  }
  return 0;
}

CStreamer_mux::CStreamer_mux(int protocolKind, const std::string& streamName)
    : CStreamer(protocolKind, streamName) {}

CStreamer_mux::~CStreamer_mux() {
  ReleaseOutput(false);
  serviceMetadata.Clear();
}

bool CStreamer_mux::SelectEncoder(unsigned kind) {
  // A new encoder ends the output of the old one, trailer and all.
  if (outputContext || customIo) ReleaseOutput(true);
  if (!CStreamer::SelectEncoder(kind)) {
    SetState(STATE_IDLE);
    return false;
  }
  ioOptions.Clear();
  muxerOptions.Clear();
  serviceMetadata.Clear();
  urlOptions.Clear();
  SetState(STATE_ENCODER_SET);
  return true;
}

bool CStreamer_mux::Prepare(const PrepareParams& params) {
  // A repeated ApplySettings must not leak the previous output and encoder.
  if (outputContext || codecContext || customIo) Close();
  preparedParams = params;
  state.exchange(STATE_ENCODER_SET);
  if (!Configure(params)) return false;
  if (UsesTls()) {
    if (!caFile.empty()) ioOptions.Set("ca_file", caFile.c_str());
    ioOptions.Set("tls_verify", tlsVerify ? "1" : "0");
  }
  if (!SetupOutput()) return false;
  ptsJumpLimit = IsMpegtsKind(EffectiveProtocolKind()) ? kMaxTsJumpSeconds * sampleRate : 0;

  auto fail = [this](const char* text) {
    if (text) LOG_MAIN(2) << logPrefix << text;
    Close();
    SetState(STATE_PREPARE_FAILED);
    return false;
  };

  if (!muxerName.empty()) {
    if (AllocOutputContext(muxerName.c_str()) < 0) return fail(": format context alloc failed !");
    if (outputContext->oformat->flags & AVFMT_NOSTREAMS) return fail(": format has no stream failed !");
    outputContext->opaque = this;
    if (customIo) {
      outputContext->pb = customIo.get();
      outputContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    audioStream = avformat_new_stream(outputContext.get(), encoder);
    if (!audioStream) return fail(": stream add failed !");
    audioStream->id = static_cast<int>(outputContext->nb_streams) - 1;
    if (!AllocEncoderContext()) return false;
    if (ForceGlobalHeader() || (AllowGlobalHeader() && (outputContext->oformat->flags & AVFMT_GLOBALHEADER)))
      encoderOptions.Set("flags", "global_header");
    if (IsMpegtsKind(EffectiveProtocolKind())) {
      id3Stream = avformat_new_stream(outputContext.get(), nullptr);
      if (!id3Stream) return fail("Internal error, bad stream for meta");
      id3Stream->id = static_cast<int>(outputContext->nb_streams) - 1;
      id3Stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
      id3Stream->codecpar->codec_id = AV_CODEC_ID_TIMED_ID3;
    }
  } else if (!codecContext) {
    return fail("Internal error, bad codec");
  }

  if (!OpenEncoder()) return false;
  if (!AllocInputFrame()) return false;

  if (muxerName == "hls") SetSegmentPcrPeriod();
  if (audioStream) {
    audioStream->time_base = codecContext->time_base;
    audioStream->pts_wrap_bits = 64;
    if (avcodec_parameters_from_context(audioStream->codecpar, codecContext) < 0)
      return fail(": avcodec_parameters_from_context failed !");
    if (id3Stream) {
      id3Stream->time_base = audioStream->time_base;
      id3Stream->pts_wrap_bits = 64;
    }
  }
  SetState(STATE_PREPARED);
  sdpNotified = false;
  noSdp = false;
  connectTried = false;
  return true;
}

// The HLS muxer writes its MPEG-TS segments without a mux rate, and then the
// MPEG-TS muxer takes the clock-reference period from the audio frame
// duration, which it cannot read for every codec (for AAC it says "frame size
// not set" and assumes 512 samples). It gets the period it would pick from
// the encoder's frame: the largest multiple of the frame up to 100 ms.
void CStreamer_mux::SetSegmentPcrPeriod() {
  if (!codecContext || codecContext->frame_size <= 0 || sampleRate <= 0) return;
  const int64_t frameMicros = int64_t{codecContext->frame_size} * 1000000 / sampleRate;
  if (frameMicros <= 0) return;
  const int64_t frames = std::max<int64_t>(kMaxPcrPeriodMicros / frameMicros, 1);
  const std::string option =
      "pcr_period=" + std::to_string(std::max<int64_t>(frames * frameMicros / 1000, 1));
  muxerOptions.Set("hls_segment_options", option.c_str());
}

bool CStreamer_mux::RenewOutput() {
  if (!connectTried) return true;
  LOG_MAIN(5) << logPrefix << ": connecting again: the earlier output is closed first";
  AvDict lastTag;
  std::swap(*lastTag.Address(), *id3Metadata.Address());
  const PrepareParams params = preparedParams;
  if (!Prepare(params)) return false;
  if (lastTag.get()) {
    std::lock_guard lock(pendingMutex);
    if (!pendingMetadata.get()) std::swap(*lastTag.Address(), *pendingMetadata.Address());
  }
  return true;
}

bool CStreamer_mux::AllocEncoderContext() {
  codecContext = avcodec_alloc_context3(encoder);
  if (codecContext) return true;
  LOG_MAIN(8) << logPrefix << ": avcodec_alloc_context3 failed";
  Close();
  SetState(STATE_IDLE);
  return false;
}

bool CStreamer_mux::Connect(const WrappedTimeout& timeout) {
  if (!RenewOutput()) return false;
  connectTried = true;
  SetState(STATE_CONNECTING);
  if (!outputContext || !outputContext->oformat) {
    LOG_MAIN(2) << logPrefix << ": no format !";
    SetState(STATE_PREPARE_FAILED);
    return false;
  }
  auto failWith = [&](const std::string& text) {
    lastError = timeout(0) ? std::string(kConnectTimeout) : text;
    SetState(STATE_FAILED);
    return false;
  };
  if (!(outputContext->oformat->flags & AVFMT_NOFILE) && !customIo) {
    AVIOInterruptCB interrupt{IoInterruptCallback, this};
    SetTimeoutCallback(timeout);
    MediaErrorCapture capture;
    int r = avio_open2(&outputContext->pb, outputUrl.c_str(), AVIO_FLAG_WRITE | AVIO_FLAG_NONBLOCK,
                       &interrupt, ioOptions.Address());
    ResetTimeoutCallback();
    if (r < 0) return failWith(OpenErrorText(r, capture.Lines()));
    ReportUnusedOptions(logPrefix, "avio_open2", ioOptions);
  }
  av_dict_copy(&outputContext->metadata, serviceMetadata.get(), AV_DICT_DONT_OVERWRITE);
  lastError.clear();
  // A target's open and the header write wait on the network too (an RTSP
  // muxer opens its connection in the header): the host's callback can end them.
  SetTimeoutCallback(timeout);
  const bool opened = OpenTarget();
  const bool headerDone = opened && (!WriteHeaderOnConnect() || WriteHeader());
  ResetTimeoutCallback();
  if (!opened) return failWith(lastError.empty() ? std::string(kConnectFailed) : lastError);
  if (!headerDone) return failWith(std::string(kConnectFailed) + ": " + headerFailure);
  if (id3Stream) av_dict_free(&outputContext->metadata);
  SetState(STATE_CONNECTED);
  return true;
}

int CStreamer_mux::AllocOutputContext(const char* muxer) {
  AVFormatContext* context = nullptr;
  const int r = avformat_alloc_output_context2(&context, nullptr, muxer, outputUrl.c_str());
  outputContext.reset(context);
  return r < 0 ? r : context ? 0 : AVERROR(ENOMEM);
}

bool CStreamer_mux::WriteHeader() {
  if (!outputContext) return false;
  MediaErrorCapture capture;
  int r = avformat_write_header(outputContext.get(), muxerOptions.Address());
  if (r < 0) {
    LOG_MAIN(2) << logPrefix << ": avformat_write_header failed (" << r << ": " << MediaErrorText(r) << ")";
    headerFailure = FailureReason(r, capture.Lines());
    // The muxer's own clean-up leaves its per-stream state to the context's
    // release; a later header write on this context would make it anew.
    for (unsigned i = 0; i < outputContext->nb_streams; ++i) av_freep(&outputContext->streams[i]->priv_data);
    return false;
  }
  ReportUnusedOptions(logPrefix, "avformat_write_header", muxerOptions);
  headerWritten = true;
  return true;
}

int CStreamer_mux::EncodeAndSend(const float* interleaved, const float* left, const float* right,
                                 uint64_t count, int64_t pts, const WrappedTimeout& timeout) {
  std::unique_lock lock(pendingMutex, std::try_to_lock);
  if (lock.owns_lock()) {
    if (outputContext) {
      // A timed-ID3 document waits for the header: the header takes the
      // context's metadata for its service entries, and Connect empties it.
      if (pendingMetadata.get() && (!id3Stream || headerWritten)) {
        av_dict_free(&outputContext->metadata);
        outputContext->metadata = pendingMetadata.get();
        *pendingMetadata.Address() = nullptr;
      }
      outputContext->event_flags |= pendingEvents;
      pendingEvents = 0;
    }
    // A class's session-description bit does not change while it is prepared:
    // ask once, not on every block (the capability word can cost a host parse).
    if (!sdpNotified && !noSdp) {
      if (GetCapabilityFlags() & CAP_SDP) {
        OnSdpChanged();
        sdpNotified = true;
      } else {
        noSdp = true;
      }
    }
    lock.unlock();
  }
  return CStreamer::EncodeAndSend(interleaved, left, right, count, pts, timeout);
}

bool CStreamer_mux::OnConnection() const {
  const int s = State();
  return s == STATE_CONNECTED || s == STATE_STREAMING || s == STATE_CONGESTED || s == STATE_STOPPING;
}

int CStreamer_mux::SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) {
  // A header written off a connection (before Connect, after a refused or
  // failed one) would go nowhere, and each try would make the muxer's state anew.
  if (!headerWritten && !WriteHeaderOnConnect() && OnConnection()) WriteHeader();
  // A packet must never reach a muxer whose header was not written (not
  // connected, failed connect, closed).
  if (!outputContext || !audioStream || !headerWritten) {
    FailSend(kSendFailed);
    return kSendError;
  }
  packet->stream_index = audioStream->index;
  // Muxers that write no time stamps get them all the same: without them the
  // media library makes some up, and says so.
  const AVRational tb = audioStream->time_base;
  const int64_t scale = static_cast<int64_t>(tb.num) * sampleRate;
  packet->pts = packet->dts = av_rescale(pts, tb.den, scale);
  packet->duration = av_rescale(duration, tb.den, scale);
  if (maxWriteWait.count() > 0) writeStarted = std::chrono::steady_clock::now();
  writeStall.clear();
  if (id3Stream && IsMpegtsKind(EffectiveProtocolKind())) SendTimedId3(packet, duration);
  MediaErrorCapture capture;
  int r = id3Stream ? av_write_frame(outputContext.get(), packet)
                    : av_interleaved_write_frame(outputContext.get(), packet);
  writeStarted.reset();
  if (r < 0) {
    LOG_DATA(2) << logPrefix << ": write frame failed " << r << ":" << MediaErrorText(r);
    // A write that this layer ended is told as the stall it was, not as the exit it asked for.
    FailSend(writeStall.empty() ? FailureReason(r, capture.Lines()) : writeStall);
    return kSendError;
  }
  return packet->size;
}

void CStreamer_mux::FinishOutput() {
  const bool written = outputContext && headerWritten;
  headerWritten = false;
  if (!written) return;
  // A failed stream's peer may take nothing more, or never answer: its
  // trailer goes to a sink that drops it, so that the muxer frees all the
  // same and the release waits for no one.
  AVIOContext* own = outputContext->pb;
  AvCustomIoPtr sink;
  if (State() == STATE_FAILED && own && !(outputContext->oformat->flags & AVFMT_NOFILE)) {
    sink = DiscardingIo();
    if (sink) outputContext->pb = sink.get();
  }
  av_write_trailer(outputContext.get());
  outputContext->pb = own;
}

void CStreamer_mux::ReleaseOutput(bool runTargetHook) {
  FinishOutput();
  CloseEncoder();
  id3Stream = nullptr;
  id3Metadata.Clear();
  id3Countdown = 0;
  audioStream = nullptr;
  if (outputContext) {
    if (!customIo && outputContext->pb) avio_closep(&outputContext->pb);
    if (runTargetHook) CloseTarget();
    outputContext.reset();
  }
  if (customIo) {
    avio_flush(customIo.get());
    customIo.reset();
  }
  ioOptions.Clear();
  muxerOptions.Clear();
  urlOptions.Clear();
  connectTried = false;
  SetState(STATE_IDLE);
}

bool CStreamer_mux::Close() {
  ReleaseOutput(true);
  return true;
}

bool CStreamer_mux::UsesTls() { return false; }
bool CStreamer_mux::OpenTarget() { return true; }
void CStreamer_mux::CloseTarget() {}
bool CStreamer_mux::ForceGlobalHeader() {
  return EffectiveProtocolKind() == PROTOCOL_RTP && IsAacKind(encoderKind);
}
bool CStreamer_mux::AllowGlobalHeader() { return true; }
void CStreamer_mux::OnSdpChanged() {}
bool CStreamer_mux::WriteHeaderOnConnect() { return true; }

// A certificate that the TLS layer refused says why; other failures have
// their reason.
std::string CStreamer_mux::OpenErrorText(int code, const std::vector<std::string>& mediaLines) {
  const std::string refusal = TlsRefusalFromOptions(outputUrl, ioOptions.get());
  return refusal.empty() ? FailureReason(code, mediaLines) : refusal;
}

// "Input/output error" and "Unknown error occurred" are all that many of the
// media library's protocols answer, whatever went wrong. The line that says
// why comes first: the layers above add theirs after it ("Cannot open
// connection ...", "Connection to ... failed: Input/output error").
std::string CStreamer_mux::FailureReason(int code, const std::vector<std::string>& mediaLines) const {
  const std::string codeText = MediaErrorText(code);
  std::string reason = codeText;
  const bool bare = code == AVERROR(EIO) || code == AVERROR_UNKNOWN;
  for (auto line = mediaLines.begin(); bare && line != mediaLines.end(); ++line)
    if (line->find(codeText) == std::string::npos) {
      reason = *line;
      break;
    }
  // The peer, where the failure is about it or the way to it.
  const bool aboutPeer = reason != codeText || code == AVERROR(ECONNREFUSED) || code == AVERROR(ECONNRESET) ||
                         code == AVERROR(EPIPE) || code == AVERROR(ETIMEDOUT) ||
                         code == AVERROR(EHOSTUNREACH) || code == AVERROR(ENETUNREACH) ||
                         code == AVERROR(EACCES);
  const std::string name = host.substr(0, host.find('/'));
  if (aboutPeer && !name.empty() && reason.find(name) == std::string::npos)
    reason += " (peer " + PeerText() + ")";
  return reason;
}

uint64_t CStreamer_mux::WithTtlCapability(uint64_t word) {
  const int s = State();
  if (s == STATE_IDLE || s == STATE_ENCODER_SET || IsMulticast(host)) word |= CAP_TTL;
  return word;
}

void CStreamer_mux::SetDefaultTitle() {
  if (outputContext && !av_dict_get(outputContext->metadata, "title", nullptr, 0))
    av_dict_set(&outputContext->metadata, "title", kDefaultStreamTitle, 0);
}

std::string CStreamer_mux::GetSdp() {
  if (!outputContext) return {};
  const AVDictionaryEntry* title = av_dict_get(outputContext->metadata, "title", nullptr, 0);
  if (!title || !*title->value)
    av_dict_set(&outputContext->metadata, "title",
                advertisedName.empty() ? kDefaultStreamTitle : advertisedName.c_str(), 0);
  std::string buffer(16384, '\0');
  AVFormatContext* contexts[] = {outputContext.get()};
  if (av_sdp_create(contexts, 1, buffer.data(), static_cast<int>(buffer.size())) != 0) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}
