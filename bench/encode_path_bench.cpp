// The audio path's own cost: 60 s of stereo PCM per encoder kind, pushed in
// host-sized blocks through a stream whose SendPacket discards the packets,
// against a bare libavcodec loop with the same encoder, options, converter and
// frame size. Prints the CPU-time ratio per kind (target: within 3 %).
//
//   encode_path_bench [seconds] [block samples] [rounds] [kind name]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/NameTables.h"
#include "core/Streamer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

class DiscardingStreamer : public CStreamer {
 public:
  using CStreamer::CStreamer;
  uint64_t GetCapabilityFlags() override { return 0; }
  uint64_t GetEncoderMask() override { return ~0ull; }
  uint16_t GetDefaultPort() override { return 0; }
  bool Prepare(const PrepareParams& p) override {
    SetState(STATE_ENCODER_SET);
    Configure(p);
    codecContext = avcodec_alloc_context3(encoder);
    if (!codecContext || !OpenEncoder() || !AllocInputFrame()) return false;
    SetState(STATE_PREPARED);
    return true;
  }
  bool Connect(const WrappedTimeout&) override { return true; }
  bool SetMetadata(const pugi::xml_document*) override { return true; }
  int SendPacket(AVPacket* packet, int64_t, uint32_t) override {
    bytes += packet->size;
    return 0;
  }
  int64_t bytes = 0;
};

struct BenchCase {
  int kind;
  int rate;
  int bitrate;
};

const BenchCase kCases[] = {
    {ENCODER_MP3, 44100, 128000},    {ENCODER_AAC, 44100, 128000},  {ENCODER_HEAAC, 48000, 64000},
    {ENCODER_HEAACV2, 48000, 48000}, {ENCODER_OPUS, 48000, 96000},  {ENCODER_VORBIS, 44100, 128000},
    {ENCODER_FLAC, 44100, 0},        {ENCODER_MP2, 48000, 192000},  {ENCODER_S16BE, 48000, 0},
    {ENCODER_S16LE, 48000, 0},       {ENCODER_S24BE, 48000, 0},     {ENCODER_S24LE, 48000, 0},
    {ENCODER_S32BE, 48000, 0},       {ENCODER_S32LE, 48000, 0},     {ENCODER_F32BE, 48000, 0},
    {ENCODER_F32LE, 48000, 0},       {ENCODER_SMPTE302M, 48000, 0},
};

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Elapsed(double since) { return CpuSeconds() - since; }

[[noreturn]] void Fail(int kind, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", EncoderKindName(kind), what.c_str());
  std::exit(1);
}

// The stream as a host drives it: blocks of `block` samples with their time stamps.
class StreamRun {
 public:
  StreamRun(const BenchCase& c, size_t block) : c_(c), block_(block), s_(PROTOCOL_UDP, "bench") {
    PrepareParams p;
    p.sampleRate = c.rate;
    p.bitrate = c.bitrate;
    p.highQuality = 1;
    if (!s_.SelectEncoder(c.kind) || !s_.Prepare(p)) Fail(c.kind, s_.lastError);
  }
  int FrameSize() const { return s_.frameSize; }
  int64_t Bytes() const { return s_.bytes; }
  // Pushes the blocks that begin before `end`.
  void PushUntil(const std::vector<float>& left, const std::vector<float>& right, size_t end) {
    for (; at_ < end && at_ < left.size(); at_ += block_) {
      const size_t n = std::min(block_, left.size() - at_);
      if (s_.EncodeAndSend(nullptr, left.data() + at_, right.data() + at_, n, static_cast<int64_t>(at_),
                           WrappedTimeout()) < 0)
        Fail(c_.kind, s_.lastError);
    }
  }

 private:
  BenchCase c_;
  size_t block_;
  DiscardingStreamer s_;
  size_t at_ = 0;
};

// The same encode without the stream: the options the stream sets, whole frames
// taken straight from the input through the same converter.
class BareRun {
 public:
  BareRun(const BenchCase& c, int frameSize) : kind_(c.kind), frameSize_(frameSize) {
    const EncoderKindEntry* row = FindEncoderKind(c.kind);
    const AVCodec* codec = avcodec_find_encoder_by_name(row->encoderName);
    ctx_ = avcodec_alloc_context3(codec);
    AVDictionary* options = nullptr;
    for (const EncoderOption* o = row->defaultOptions; o && o->key; ++o)
      av_dict_set(&options, o->key, o->value, 0);
    if (row->flags & ENCODER_FLAG_QUALITY) {
      if (c.kind == ENCODER_MP3) av_dict_set(&options, "compression_level", "2", 0);
      if (c.kind >= ENCODER_AAC && c.kind <= ENCODER_HEAACV2) av_dict_set(&options, "afterburner", "1", 0);
    }
    if (row->flags & ENCODER_FLAG_RESERVOIR) av_dict_set(&options, "reservoir", "1", 0);
    if (row->flags & ENCODER_FLAG_CUTOFF) av_dict_set(&options, "cutoff", "0", 0);
    if (c.kind == ENCODER_MP3) av_dict_set(&options, "joint_stereo", "0", 0);
    if (c.kind == ENCODER_MP2) av_dict_set(&options, "mode", "stereo", 0);
    av_dict_set_int(&options, "ar", c.rate, 0);
    av_dict_set_int(&options, "ab", c.bitrate, 0);
    av_dict_set_int(&options, "maxrate", c.bitrate, 0);

    ctx_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    ctx_->bit_rate = c.bitrate;
    ctx_->sample_rate = c.rate;
    av_channel_layout_default(&ctx_->ch_layout, 2);
    const void* formats = nullptr;
    avcodec_get_supported_config(ctx_, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats, nullptr);
    ctx_->sample_fmt = static_cast<const AVSampleFormat*>(formats)[0];
    swr_alloc_set_opts2(&swr_, &ctx_->ch_layout, ctx_->sample_fmt, c.rate, &ctx_->ch_layout,
                        AV_SAMPLE_FMT_FLTP, c.rate, 0, nullptr);
    if (swr_init(swr_) < 0 || avcodec_open2(ctx_, codec, &options) < 0) Fail(c.kind, "bare open failed");
    av_dict_free(&options);
    frame_ = av_frame_alloc();
    frame_->nb_samples = frameSize;
    frame_->format = ctx_->sample_fmt;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    frame_->sample_rate = c.rate;
    // The frame the stream uses: one buffer of exactly one frame.
    const int size = av_samples_get_buffer_size(nullptr, 2, frameSize, ctx_->sample_fmt, 0);
    frame_->buf[0] = av_buffer_alloc(size);
    avcodec_fill_audio_frame(frame_, 2, ctx_->sample_fmt, frame_->buf[0]->data, size, 0);
    pkt_ = av_packet_alloc();
  }
  ~BareRun() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    swr_free(&swr_);
    avcodec_free_context(&ctx_);
  }
  int64_t Bytes() const { return bytes_; }
  // Encodes the whole frames that end by `end`.
  void EncodeUntil(const std::vector<float>& left, const std::vector<float>& right, size_t end) {
    end = std::min(end, left.size());
    for (; at_ + frameSize_ <= end; at_ += frameSize_) {
      const uint8_t* planes[2] = {reinterpret_cast<const uint8_t*>(left.data() + at_),
                                  reinterpret_cast<const uint8_t*>(right.data() + at_)};
      av_frame_make_writable(frame_);
      frame_->nb_samples = swr_convert(swr_, frame_->data, frameSize_, planes, frameSize_);
      frame_->pts = static_cast<int64_t>(at_);
      if (avcodec_send_frame(ctx_, frame_) < 0) Fail(kind_, "bare send failed");
      while (avcodec_receive_packet(ctx_, pkt_) >= 0) {
        bytes_ += pkt_->size;
        av_packet_unref(pkt_);
      }
    }
  }

 private:
  int kind_;
  size_t frameSize_;
  AVCodecContext* ctx_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int64_t bytes_ = 0;
  size_t at_ = 0;
};

struct Result {
  double stream, bare;
  int frameSize;
  bool sameOutput;
};

// Both run side by side, a quarter second of audio each in turn, so that both
// see the same machine while other work comes and goes.
Result RunBoth(const BenchCase& c, const std::vector<float>& left, const std::vector<float>& right,
               size_t block) {
  StreamRun stream(c, block);
  BareRun bare(c, stream.FrameSize());
  const size_t slice = block * std::max<size_t>(1, static_cast<size_t>(c.rate) / 4 / block);
  Result r{0, 0, stream.FrameSize(), false};
  // Which of the two goes first changes from slice to slice: the second one of a
  // slice pays for the heap and cache state that the first leaves.
  bool streamFirst = true;
  for (size_t end = slice;; end += slice, streamFirst = !streamFirst) {
    for (int turn = 0; turn < 2; ++turn) {
      const double t = CpuSeconds();
      if ((turn == 0) == streamFirst) {
        stream.PushUntil(left, right, end);
        r.stream += Elapsed(t);
      } else {
        bare.EncodeUntil(left, right, end);
        r.bare += Elapsed(t);
      }
    }
    if (end >= left.size()) break;
  }
  r.sameOutput = stream.Bytes() == bare.Bytes();
  return r;
}

void MeasureKind(const BenchCase& c, double seconds, size_t block, int rounds) {
  const size_t samples = static_cast<size_t>(seconds * c.rate);
  std::vector<float> left(samples), right(samples);
  for (size_t i = 0; i < samples; ++i) {
    left[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * i / c.rate));
    right[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660.0 * i / c.rate));
  }
  // The best of each side over the rounds.
  Result best{1e30, 1e30, 0, true};
  for (int r = 0; r < rounds; ++r) {
    const Result one = RunBoth(c, left, right, block);
    best.stream = std::min(best.stream, one.stream);
    best.bare = std::min(best.bare, one.bare);
    best.frameSize = one.frameSize;
    best.sameOutput = best.sameOutput && one.sameOutput;
  }
  std::printf("%-10s %6d %6d %10.1f %10.1f %8.3f%s\n", EncoderKindName(c.kind), c.rate, best.frameSize,
              best.stream * 1e3, best.bare * 1e3, best.stream / best.bare,
              best.sameOutput ? "" : "  (output differs)");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const size_t block = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  av_log_set_level(AV_LOG_ERROR);
  std::printf("%.0f s of stereo PCM per kind, blocks of %zu samples, best of %d rounds (CPU time)\n", seconds,
              block, rounds);
  std::printf("%-10s %6s %6s %10s %10s %8s\n", "kind", "rate", "frame", "stream ms", "bare ms", "ratio");
  std::fflush(stdout);
  for (const BenchCase& c : kCases) {
    if (!only.empty() && only != EncoderKindName(c.kind)) continue;
    // Each kind in a fresh process: the heap that earlier kinds leave behind
    // changes small-frame timings by far more than the difference measured.
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      MeasureKind(c, seconds, block, rounds);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
