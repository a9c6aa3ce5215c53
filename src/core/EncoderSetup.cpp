// Encoder selection, configuration, opening and closing of a stream.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/NameTables.h"
#include "core/Streamer.h"
#include "log/Log.h"
#include "log/MediaErrorCapture.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {

// These texts end up in lastError; only kCodecFailed may be followed by a colon and a reason.
constexpr char kEncoderNotSupported[] = "Encoder not supported";
constexpr char kEncoderNotForProtocol[] = "Encoder not supported with this protocol";
constexpr char kEncoderInternalError[] = "Encoder not supported (INTERNAL ERROR)";
constexpr char kNoCodecInfo[] = "can not get codec info";
constexpr char kConverterFailed[] = "sample rate converter failed init";
constexpr char kCodecFailed[] = "codec failed init";

// Samples per channel of a frame for encoders that take any frame size.
int DefaultVariableFrameSize(int sampleRate) { return sampleRate == 48000 ? 48 : 64; }

// SMPTE 302M travels only in transport streams. Their muxer packs audio frames
// shorter than half a PES payload into one PES, which no receiver can take
// apart again; frames of 224 samples (1572 bytes and more) fill a PES each.
constexpr int kS302mFrameSize = 224;

const char* Flag(bool on) { return on ? "1" : "0"; }

// Why the encoder refused to open, when that is known: a sample rate outside
// the list it gives, else its own first error line of the open. Empty otherwise.
std::string OpenRefusal(AVCodecContext* ctx, const AVCodec* encoder, int kind, int rate,
                        const std::vector<std::string>& encoderLines) {
  const void* rates = nullptr;
  int count = 0;
  // A null list with a non-negative result means that the encoder takes any rate, so the rate
  // cannot be the cause and the encoder's own first error line is used instead.
  if (avcodec_get_supported_config(ctx, encoder, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &rates, &count) >= 0 &&
      rates && count > 0) {
    std::vector<int> list(static_cast<const int*>(rates), static_cast<const int*>(rates) + count);
    std::sort(list.begin(), list.end());
    std::string taken;
    bool found = false;
    // For rate 22050 and a list of 48000, 44100 and 32000, this builds "32000, 44100, 48000" and
    // found stays false, so the message names 22050 and those three.
    for (const int r : list) {
      found = found || r == rate;
      taken += (taken.empty() ? "" : ", ") + std::to_string(r);
    }
    if (!found)
      return "sample rate " + std::to_string(rate) + " is not one that " + EncoderKindName(kind) +
             " takes: " + taken + " Hz";
  }
  return encoderLines.empty() ? std::string() : encoderLines.front();
}

}  // namespace

// Takes ownership of the given context and frees the one held before. The free runs under
// CodecMutex, which is not recursive, so a caller must not hold it already.
void CodecContextHandle::reset(AVCodecContext* context) {
  // Without this check, passing the pointer already held would free the context and then keep the
  // dangling pointer.
  if (context_ == context) return;
  if (context_) {
    std::lock_guard lock(CodecMutex());
    if (avcodec_is_open(context_) && context_->codec &&
        (context_->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH))
      avcodec_flush_buffers(context_);
    avcodec_free_context(&context_);
  }
  context_ = context;
}

// Resolves the kind in three steps: a table row, the protocol's mask, then libavcodec's encoder by
// name. The encoder pointer is set only when all three succeed, and OpenEncoder refuses to run
// without it. Configure has to follow, since its channel count depends on the row chosen here.
bool CStreamer::SelectEncoder(unsigned kind) {
  encoderKind = static_cast<int>(kind);
  selectedRow = nullptr;
  // A refused selection must not leave the previous kind's encoder to be opened.
  encoder = nullptr;
  lastError.clear();
  logPrefix = streamName + " [" + protocolName + " " + EncoderKindName(kind) + "]";

  const EncoderKindEntry* row = FindEncoderKind(encoderKind);
  if (!row) {
    LOG_MAIN(2) << logPrefix << ": Encoder kind " << EncoderKindName(kind) << " not supported !";
    lastError = kEncoderNotSupported;
    SetState(STATE_PREPARE_FAILED);
    return false;
  }
  // The kind is a bit index: kind 3 is allowed when the mask has the value 8 in it. The row lookup
  // comes first, so only a kind that has a row is used as a shift count.
  if (!((GetEncoderMask() >> kind) & 1)) {
    LOG_MAIN(2) << logPrefix << ": Encoder kind " << EncoderKindName(kind)
                << " not supported with this protocol";
    lastError = kEncoderNotForProtocol;
    SetState(STATE_PREPARE_FAILED);
    return false;
  }
  selectedRow = row;
  encoder = avcodec_find_encoder_by_name(row->encoderName);
  if (!encoder) {
    LOG_MAIN(2) << logPrefix << ": Encoder kind " << EncoderKindName(kind)
                << " not supported (INTERNAL ERROR) !";
    lastError = kEncoderInternalError;
    SetState(STATE_PREPARE_FAILED);
    return false;
  }
  encoderOptions.Clear();
  for (const EncoderOption* o = row->defaultOptions; o && o->key; ++o) encoderOptions.Set(o->key, o->value);
  SetState(STATE_ENCODER_SET);
  return true;
}

bool CStreamer::Configure(const PrepareParams& p) {
  sampleRate = p.sampleRate;
  bitrate = p.bitrate;
  requestedChannels = p.channels;
  // An encoder with neither channel flag is run in stereo: a request for 1 gives channels 2 while
  // requestedChannels stays 1. With no row selected the flags are -1, every bit set, so the
  // request is taken as it is.
  channels =
      (GetEncoderFlags() & (ENCODER_FLAG_CHANNELS | ENCODER_FLAG_CHANNELS_ALT)) ? requestedChannels : 2;
  portGiven = p.port;
  highQuality = p.highQuality;
  // Port 0 stands for "not given": portGiven keeps the 0 and port takes the default.
  port = portGiven != 0 ? portGiven : GetDefaultPort();
  host = p.host;
  user = p.user;
  password = p.password;
  mount = p.mount;
  advertisedName = p.name;
  description = p.description;
  genre = p.genre;
  url = p.url;
  isPublic = p.isPublic != 0;
  return true;
}

// Sets options and context fields, builds the sample converter, then opens the encoder; the codec
// context must exist beforehand. Each failure calls Close before setting STATE_PREPARE_FAILED,
// because CloseEncoder sets STATE_IDLE and would overwrite the failure state if it ran last.
bool CStreamer::OpenEncoder() {
  if (!codecContext || !encoder || !selectedRow) {
    LOG_MAIN(2) << logPrefix << ": open codec failed !";
    Close();
    lastError = kCodecFailed;
    SetState(STATE_PREPARE_FAILED);
    return false;
  }

  // The open consumes the options it uses, and a close frees them: the kind's own
  // options are put back (without replacing a class's choice) so that a stream
  // prepared again keeps its profile.
  for (const EncoderOption* o = selectedRow->defaultOptions; o && o->key; ++o)
    av_dict_set(encoderOptions.Address(), o->key, o->value, AV_DICT_DONT_OVERWRITE);

  const int64_t flags = GetEncoderFlags();
  if (flags & ENCODER_FLAG_QUALITY) {
    if (encoderKind == ENCODER_MP3)
      encoderOptions.Set("compression_level", highQuality ? "2" : "4");
    else if (IsAacKind(encoderKind))
      encoderOptions.Set("afterburner", Flag(highQuality));
  }
  if (flags & ENCODER_FLAG_RESERVOIR) encoderOptions.Set("reservoir", Flag(bitReservoir));
  if (flags & ENCODER_FLAG_CUTOFF) encoderOptions.Set("cutoff", static_cast<long long>(cutoff));
  if (encoderKind == ENCODER_MP3) encoderOptions.Set("joint_stereo", Flag(jointStereo));
  if (encoderKind == ENCODER_MP2)
    encoderOptions.Set("mode", channels == 1 ? "mono" : jointStereo ? "joint_stereo" : "stereo");
  encoderOptions.Set("ar", static_cast<long long>(sampleRate));
  encoderOptions.Set("ab", static_cast<long long>(bitrate));
  encoderOptions.Set("maxrate", static_cast<long long>(bitrate));

  AVCodecContext* ctx = codecContext;
  ctx->opaque = this;
  // avcodec_open2 refuses encoders marked experimental unless the context allows them with this
  // level.
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  ctx->bit_rate = bitrate;
  ctx->sample_rate = sampleRate;
  av_channel_layout_uninit(&ctx->ch_layout);
  av_channel_layout_default(&ctx->ch_layout, channels);

  const void* formats = nullptr;
  int formatCount = 0;
  // An encoder that gives no format list is refused here, because the first listed format decides
  // what the converter must produce.
  if (avcodec_get_supported_config(ctx, encoder, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats, &formatCount) <
          0 ||
      !formats || formatCount <= 0) {
    LOG_MAIN(2) << logPrefix << ": can not get codec info";
    lastError = kNoCodecInfo;
    Close();
    SetState(STATE_PREPARE_FAILED);
    return false;
  }
  const AVSampleFormat outFormat = static_cast<const AVSampleFormat*>(formats)[0];

  // The converter changes sample format and channel count, never the rate: sampleRate stands on
  // both sides. Two input channels with channels at 1, for instance, are mixed down to mono. Input
  // is planar float.
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, inputChannels);
  av_channel_layout_default(&outLayout, channels);
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &outLayout, outFormat, sampleRate, &inLayout, AV_SAMPLE_FMT_FLTP,
                               sampleRate, 0, ctx);
  converter.reset(swr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (rc < 0 || !converter || swr_init(converter.get()) < 0) {
    LOG_MAIN(2) << logPrefix << ": swr_init failed !";
    lastError = kConverterFailed;
    Close();
    SetState(STATE_PREPARE_FAILED);
    return false;
  }

  ctx->sample_fmt = outFormat;
  MediaErrorCapture capture;
  {
    // The same mutex guards the free in CodecContextHandle::reset, so an open and a free never
    // overlap. The lock must end with this block: the Close on the failure path locks the mutex
    // again and would deadlock.
    std::lock_guard lock(CodecMutex());
    rc = avcodec_open2(ctx, encoder, encoderOptions.Address());
  }
  if (rc < 0) {
    LOG_MAIN(2) << logPrefix << ": open codec failed !";
    // The words hosts know, then the reason where the encoder gives one.
    const std::string reason = OpenRefusal(ctx, encoder, encoderKind, sampleRate, capture.Lines());
    // The reason is collected before this call because Close frees the context it is read from.
    Close();
    lastError = reason.empty() ? std::string(kCodecFailed) : std::string(kCodecFailed) + ": " + reason;
    SetState(STATE_PREPARE_FAILED);
    return false;
  }

  if (encoderOptions.Count() > 0 && LogEnabled(MainLogger, 5)) {
    LOG_MAIN(5) << logPrefix << ": avcodec_open2 some options where not used !";
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(encoderOptions.get(), e)))
      LOG_MAIN(5) << logPrefix << "    " << e->key << "=" << e->value;
  }

  // Frame markers live in the frame headers: MPEG audio always, AAC only as ADTS.
  if (encoderKind == ENCODER_MP3 || encoderKind == ENCODER_MP2)
    frameMarkerApplies = true;
  else if (IsAacKind(encoderKind))
    frameMarkerApplies = !(ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  else
    frameMarkerApplies = false;
  return true;
}

// Needs a successful OpenEncoder, since the frame size and sample format are read from the opened
// context. A failure here ends in STATE_IDLE rather than STATE_PREPARE_FAILED.
bool CStreamer::AllocInputFrame() {
  auto fail = [this](const char* text) {
    LOG_MAIN(2) << logPrefix << text;
    Close();
    SetState(STATE_IDLE);
    return false;
  };

  if (!codecContext || !encoder) return fail(": avcodec_alloc_frame failed");
  if (encoderKind == ENCODER_SMPTE302M) {
    frameSize = kS302mFrameSize;
  } else if (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) {
    const int samples = PayloadFrameSamples(encoderKind, GetMaxPayload(), channels);
    // Without a positive count from the payload size, the frame is 48 samples at 48000 Hz, exactly
    // 1 ms, and 64 samples at other rates.
    frameSize = samples > 0 ? samples : DefaultVariableFrameSize(sampleRate);
  } else {
    frameSize =
        codecContext->frame_size > 0 ? codecContext->frame_size : DefaultVariableFrameSize(sampleRate);
  }

  inputFrame.reset(av_frame_alloc());
  if (!inputFrame) return fail(": avcodec_alloc_frame failed");
  AVFrame* frame = inputFrame.get();
  frame->opaque = this;
  frame->nb_samples = frameSize;
  frame->format = codecContext->sample_fmt;
  av_channel_layout_default(&frame->ch_layout, channels);
  frame->sample_rate = sampleRate;

  const auto format = static_cast<AVSampleFormat>(frame->format);
  // Alignment 0 rounds the sample count up to a multiple of 32, so 48 stereo float samples need
  // 512 bytes, not 384. The fill call below must use the same alignment, or the size would not
  // match.
  const int size = av_samples_get_buffer_size(nullptr, channels, frameSize, format, 0);
  if (size < 0) return fail(": av_samples_get_buffer_size failed");

  if (converter) {
    // The frame holds its buffer by reference, so handing the frame to the
    // encoder shares the samples instead of copying them.
    AVBufferRef* buffer = av_buffer_alloc(static_cast<size_t>(size));
    if (!buffer) return fail(": av_malloc failed");
    // From here the frame owns the buffer, so a failure below frees it together with inputFrame.
    frame->buf[0] = buffer;
    if (avcodec_fill_audio_frame(frame, channels, format, buffer->data, size, 0) < 0)
      return fail(": avcodec_fill_audio_frame failed");
  }

  pendingCount = 0;
  leftPlane.Clear();
  rightPlane.Clear();
  storedPts = 0;
  lastPacketTime = 0;
  ptsOffset = 0;
  timelineStarted = false;
  return true;
}

// Also serves half-opened streams, since failed opens come through here. The encoder and
// selectedRow stay set, so the stream can be prepared again without a new selection; the cleared
// options are why OpenEncoder puts the row's defaults back.
bool CStreamer::CloseEncoder() {
  SetState(STATE_IDLE);
  inputFrame.reset();
  converter.reset();
  packet.reset();
  codecContext.reset();
  ResetFrameMarkers();
  encoderOptions.Clear();
  return true;
}
