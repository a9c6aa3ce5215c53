// The floor: the module's encoders driven straight through libavcodec, with the
// options, sample-format converter and frame size that the module's udp stream
// chooses for the same kind, rate and bitrate, and nothing else (no muxer, no
// network). Prints one result line with the CPU time of the encode loop.
//
//   bare-encode --kind mp3 [--seconds 120]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BenchKinds.h"
#include "Measure.h"
#include "Signal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace {

// The libav free functions take the address of a pointer and set it to null, so each of these
// deleters passes the address of its own parameter.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
// Owns an option dictionary. avcodec_open2 takes the entries it uses out and leaves the rest
// behind the same address, so the destructor frees whatever is there after the call.
class Dict {
 public:
  ~Dict() { av_dict_free(&dict_); }
  void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
  void Set(const char* key, long long value) { av_dict_set_int(&dict_, key, value, 0); }
  AVDictionary** Address() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// The udp stream's payload: Opus frames are sized for it, PCM frames fill it.
constexpr int kOpusPayloadLimit = 1460;
// At 4 bytes for a stereo sample of 16 bits this makes 259 samples a frame.
constexpr int kPcmPayload = 1036;

// Both AAC kinds use the same encoder and are told apart by the profile option in ModuleOptions.
// The null answer is for encoder values that kBenchKinds does not list.
const char* CodecName(int encoder) {
  switch (encoder) {
    case ENCODER_MP3:
      return "libmp3lame";
    case ENCODER_AAC:
    case ENCODER_HEAAC:
      return "libfdk_aac";
    case ENCODER_OPUS:
      return "libopus";
    case ENCODER_FLAC:
      return "flac";
    case ENCODER_S16LE:
      return "pcm_s16le";
    default:
      return nullptr;
  }
}

// The Opus frame duration the udp stream picks: the longest frame whose bytes
// stay below the payload limit.
const char* OpusFrameDuration(int bitrate) {
  // Bytes in 2.5 ms, the shortest Opus frame: 128000 bit/s is 16 bytes per ms, so b is 40.
  const long long b = static_cast<long long>(bitrate * 0.125 / 1000 * 2.5);
  // Each test asks whether the next longer frame would reach the limit, and if so settles for the
  // present one: 2 * b is the size of 5 ms, 4 * b of 10 ms and 8 * b of 20 ms.
  if (2 * b >= kOpusPayloadLimit) return "2.5";
  if (4 * b >= kOpusPayloadLimit) return "5";
  if (8 * b >= kOpusPayloadLimit) return "10";
  // From here the duration is k times 20 ms, 120 ms at most. With b at 40, k = 6 gives 1920 bytes
  // and k = 5 gives 1600, both too many; k = 4 gives 1280, so the answer is "80".
  int k = 6;
  while (k > 1 && k * 8 * b >= kOpusPayloadLimit) --k;
  // Static because the pointer outlives the call. The next call overwrites it, which does no harm
  // here as the dictionary copies the text.
  static char text[8];
  std::snprintf(text, sizeof text, "%d", 20 * k);
  return text;
}

// The options the module's encoder open gives with the settings' defaults:
// high quality, bit reservoir on, no cutoff, plain stereo.
void ModuleOptions(const BenchKind& kind, Dict& options) {
  switch (kind.encoder) {
    case ENCODER_MP3:
      options.Set("compression_level", "2");
      options.Set("reservoir", "1");
      // The LL suffix picks the integer overload; a plain 0 would be ambiguous, since it also
      // converts to a null pointer.
      options.Set("cutoff", 0LL);
      options.Set("joint_stereo", "0");
      break;
    case ENCODER_AAC:
    case ENCODER_HEAAC:
      options.Set("profile", kind.encoder == ENCODER_AAC ? "aac_low" : "aac_he");
      options.Set("afterburner", "1");
      options.Set("cutoff", 0LL);
      break;
    case ENCODER_OPUS:
      options.Set("frame_duration", OpusFrameDuration(kind.bitrate));
      options.Set("cutoff", 0LL);
      break;
    default:
      break;
  }
  options.Set("ar", static_cast<long long>(kind.rate));
  options.Set("ab", static_cast<long long>(kind.bitrate));
  options.Set("maxrate", static_cast<long long>(kind.bitrate));
}

// Must run after avcodec_open2, because encoders with a fixed frame size fill in ctx->frame_size
// while opening. Encoders that accept a frame of any length get one chosen here.
int FrameSize(const AVCodec* codec, const AVCodecContext* ctx, int encoder) {
  if (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) {
    if (encoder == ENCODER_S16LE) return kPcmPayload / (2 * 2);
    return ctx->sample_rate == 48000 ? 48 : 64;
  }
  return ctx->frame_size > 0 ? ctx->frame_size : (ctx->sample_rate == 48000 ? 48 : 64);
}

struct Counts {
  long long packets = 0;  // -1: failed
  long long bytes = 0;
  const char* error = "";
};

// Out of line so that a profiler can count this loop alone (callgrind --toggle-collect=EncodeAll).
[[gnu::noinline]] Counts EncodeAll(AVCodecContext* ctx, SwrContext* converter, AVFrame* frame,
                                   AVPacket* packet, const Programme& programme, int frameSize) {
  Counts counts;
  // Marks the counts as failed and returns them, so that a step can leave the loop in one
  // statement.
  auto fail = [&counts](const char* text) {
    counts.packets = -1;
    counts.error = text;
    return counts;
  };
  const AVRational sampleBase{1, ctx->sample_rate};
  // Only whole frames are encoded. One second at 44100 Hz in frames of 1152 makes 38 frames, and
  // the last 324 samples are left out.
  for (int64_t at = 0; at + frameSize <= programme.samples; at += frameSize) {
    const uint8_t* planes[2] = {reinterpret_cast<const uint8_t*>(programme.left.data() + at),
                                reinterpret_cast<const uint8_t*>(programme.right.data() + at)};
    // The encoder may still hold a reference to the previous frame's buffer. This call gives the
    // frame a new buffer in that case, so that the conversion below does not overwrite samples in
    // use.
    if (av_frame_make_writable(frame) < 0) return fail("av_frame_make_writable failed");
    // Both sides have the same rate and layout, so this only changes the sample format and one
    // frame in gives one frame out.
    const int produced = swr_convert(converter, frame->data, frameSize, planes, frameSize);
    if (produced < 0) return fail("swr_convert failed");
    frame->nb_samples = produced;
    // The position counts samples, while the encoder expects its own time base.
    frame->pts = av_rescale_q(at, sampleBase, ctx->time_base);
    if (avcodec_send_frame(ctx, frame) < 0) return fail("avcodec_send_frame failed");
    // One frame may yield no packet, one or several, so the encoder is emptied before the next
    // frame is sent.
    while (avcodec_receive_packet(ctx, packet) == 0) {
      ++counts.packets;
      counts.bytes += packet->size;
      av_packet_unref(packet);
    }
  }
  return counts;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "bare-encode: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* kindName = nullptr;
  double seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--kind") == 0)
      kindName = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
    else
      return Fail(std::string("unknown flag ") + argv[i]);
  }
  const BenchKind* kind = kindName ? FindBenchKind(kindName) : nullptr;
  if (!kind) return Fail("--kind mp3|aac|heaac|opus|flac|s16le is needed");
  const AVCodec* codec = avcodec_find_encoder_by_name(CodecName(kind->encoder));
  if (!codec) return Fail(std::string("no encoder ") + CodecName(kind->encoder));

  std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(codec));
  Dict options;
  ModuleOptions(*kind, options);
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  ctx->bit_rate = kind->bitrate;
  ctx->sample_rate = kind->rate;
  av_channel_layout_default(&ctx->ch_layout, 2);

  const void* formats = nullptr;
  int formatCount = 0;
  if (avcodec_get_supported_config(ctx.get(), codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                   &formatCount) < 0 ||
      !formats || formatCount <= 0)
    return Fail("no sample formats");
  // The first format the encoder lists is used for the converter's output, the encoder and the
  // frame alike; the three must agree.
  const AVSampleFormat format = static_cast<const AVSampleFormat*>(formats)[0];

  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* swr = nullptr;
  // The input is planar float, as Programme holds one float plane per channel.
  if (swr_alloc_set_opts2(&swr, &stereo, format, kind->rate, &stereo, AV_SAMPLE_FMT_FLTP, kind->rate, 0,
                          nullptr) < 0)
    return Fail("swr_alloc_set_opts2 failed");
  std::unique_ptr<SwrContext, SwrDeleter> converter(swr);
  if (swr_init(converter.get()) < 0) return Fail("swr_init failed");

  // The format has to be set before the encoder is opened, and the frame size is known only
  // afterwards, so the frame is built last.
  ctx->sample_fmt = format;
  if (avcodec_open2(ctx.get(), codec, options.Address()) < 0) return Fail("avcodec_open2 failed");
  const int frameSize = FrameSize(codec, ctx.get(), kind->encoder);

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  frame->nb_samples = frameSize;
  frame->format = format;
  av_channel_layout_default(&frame->ch_layout, 2);
  frame->sample_rate = kind->rate;
  const int size = av_samples_get_buffer_size(nullptr, 2, frameSize, format, 0);
  // The samples sit in a reference-counted buffer that the frame owns. av_frame_make_writable in
  // the loop needs that and fails on a frame without one.
  frame->buf[0] = av_buffer_alloc(static_cast<size_t>(size));
  if (!frame->buf[0] || avcodec_fill_audio_frame(frame.get(), 2, format, frame->buf[0]->data, size, 0) < 0)
    return Fail("frame buffer failed");
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());

  // Generated before the clocks are read, so that the cost of making the signal stays out of the
  // result.
  const Programme programme(kind->rate, seconds);
  const CpuTimes cpu0 = ProcessCpu();
  const double wall0 = WallSeconds();
  const Counts counts =
      EncodeAll(ctx.get(), converter.get(), frame.get(), packet.get(), programme, frameSize);
  // Taken straight after the loop, ahead of the error check and the printing, to keep both out of
  // the measured time.
  const CpuTimes cpu = ProcessCpu() - cpu0;
  const double wall = WallSeconds() - wall0;
  if (counts.packets < 0) return Fail(counts.error);

  ResultLine()
      .Add("kind", std::string(kind->name))
      .Add("cpu", cpu.Total())
      .Add("user", cpu.user)
      .Add("sys", cpu.sys)
      .Add("wall", wall)
      .Add("frame", static_cast<long long>(frameSize))
      .Add("format", std::string(av_get_sample_fmt_name(format)))
      .Add("packets", counts.packets)
      .Add("bytes", counts.bytes)
      .Print();
  return 0;
}
