// Drives a stream's real encoder with a test tone and hands what it emits to
// Debian's ffmpeg and ffprobe: packets are written as raw frames or wrapped with
// the module's own muxers, then decoded and measured.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TestStreamer.h"

extern "C" {
#include <libavformat/avformat.h>
}

// Left 440 Hz, right 1000 Hz, each at half scale.
struct Tone {
  static constexpr double kLeftHz = 440.0;
  static constexpr double kRightHz = 1000.0;
  Tone(int rate, size_t samples) : left(samples), right(samples) {
    for (size_t i = 0; i < samples; ++i) {
      left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * kLeftHz * i / rate));
      right[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * kRightHz * i / rate));
    }
  }
  std::vector<float> left, right;
};

struct EncoderSetup {
  int kind;
  int rate;
  int channels;
  int bitrate;
};

inline void PrintTo(const EncoderSetup& s, std::ostream* os) {
  *os << "kind " << s.kind << ", " << s.rate << " Hz, " << s.channels << " channels, " << s.bitrate
      << " bit/s";
}

// A stream of the test class with the encoder of `setup` opened.
inline std::unique_ptr<TestStreamer> OpenStream(const EncoderSetup& setup, const char* name = "enc") {
  auto s = std::make_unique<TestStreamer>(PROTOCOL_UDP, name);
  if (!s->SelectEncoder(setup.kind)) return nullptr;
  PrepareParams p;
  p.sampleRate = setup.rate;
  p.bitrate = setup.bitrate;
  p.channels = setup.channels;
  if (!s->Prepare(p)) return nullptr;
  return s;
}

// Pushes the tone in chunks whose sizes cycle through `chunks`, the first sample at `startPts`.
// Every call must succeed.
inline void PushTone(CStreamer& s, const Tone& tone, const std::vector<size_t>& chunks, int64_t startPts) {
  size_t done = 0;
  for (size_t i = 0; done < tone.left.size(); ++i) {
    size_t n = std::min(chunks[i % chunks.size()], tone.left.size() - done);
    ASSERT_EQ(s.EncodeAndSend(nullptr, tone.left.data() + done, tone.right.data() + done, n,
                              startPts + static_cast<int64_t>(done), WrappedTimeout()),
              0)
        << s.lastError;
    done += n;
  }
}

// Drains the encoder as the end of a stream would, recording the tail like SendPacket does.
inline void DrainEncoder(TestStreamer& s) {
  AVCodecContext* ctx = s.codecContext;
  ASSERT_GE(avcodec_send_frame(ctx, nullptr), 0);
  AvPacketPtr pkt(av_packet_alloc());
  const AVRational samples{1, s.sampleRate};
  while (avcodec_receive_packet(ctx, pkt.get()) >= 0) {
    s.packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                         av_rescale_q(pkt->pts, ctx->time_base, samples),
                         static_cast<uint32_t>(av_rescale_q(pkt->duration, ctx->time_base, samples))});
    av_packet_unref(pkt.get());
  }
}

inline void WriteRaw(const std::vector<RecordedPacket>& packets, const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "wb"), fclose);
  ASSERT_TRUE(f);
  for (const auto& p : packets) ASSERT_EQ(fwrite(p.data.data(), 1, p.data.size(), f.get()), p.data.size());
}

// Wraps the packets with one of the module's muxers; their times are samples at the stream's rate.
inline void WriteMuxed(const TestStreamer& s, const char* muxer, const std::string& path) {
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, muxer, path.c_str()), 0);
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(oc, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  AVStream* st = avformat_new_stream(oc, nullptr);
  ASSERT_TRUE(st);
  ASSERT_GE(avcodec_parameters_from_context(st->codecpar, s.codecContext), 0);
  st->time_base = AVRational{1, s.sampleRate};
  ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  AvPacketPtr pkt(av_packet_alloc());
  for (const auto& p : s.packets) {
    ASSERT_GE(av_new_packet(pkt.get(), static_cast<int>(p.data.size())), 0);
    std::copy(p.data.begin(), p.data.end(), pkt->data);
    pkt->pts = pkt->dts = p.pts;
    pkt->duration = p.duration;
    av_packet_rescale_ts(pkt.get(), AVRational{1, s.sampleRate}, st->time_base);
    ASSERT_GE(av_write_frame(oc, pkt.get()), 0);
    av_packet_unref(pkt.get());
  }
  ASSERT_GE(av_write_trailer(oc), 0);
}

// Output of a shell command (stdout only).
inline std::string RunCapture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

struct ProbedStream {
  std::string codec;
  int rate = 0;
  int channels = 0;
};

// `input` is the ffmpeg input part of a command line ("-f s16le -ar 48000 -ac 2 -i file").
inline ProbedStream Probe(const std::string& input) {
  ProbedStream p;
  std::string out = RunCapture(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of "
      "default=noprint_wrappers=1 " +
      input);
  size_t at;
  if ((at = out.find("codec_name=")) != std::string::npos)
    p.codec = out.substr(at + 11, out.find('\n', at) - at - 11);
  if ((at = out.find("sample_rate=")) != std::string::npos) p.rate = std::atoi(out.c_str() + at + 12);
  if ((at = out.find("channels=")) != std::string::npos) p.channels = std::atoi(out.c_str() + at + 9);
  return p;
}

// Decoded samples, interleaved, as 32-bit floats in the stream's own channel count.
inline std::vector<float> Decode(const std::string& input) {
  std::string out = RunCapture("ffmpeg -nostdin -v error " + input + " -f f32le pipe:1");
  std::vector<float> samples(out.size() / sizeof(float));
  std::copy_n(out.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

// Power of one frequency in channel `channel` of interleaved samples (Goertzel), per sample.
inline double ToneLevel(const std::vector<float>& samples, int channels, int channel, int rate, double hz) {
  const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = channel; i < samples.size(); i += channels, ++n) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0) return 0;
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(n) * n);
}
