// Every encoder kind end to end: the tone pushed in awkward chunk sizes comes
// out as packets with continuous time stamps that Debian's ffmpeg decodes back
// to the pushed length, rate, channels and tone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/NameTables.h"
#include "support/EncodedAudio.h"

namespace {

enum class Wrap { kRaw, kRawPcm, kOgg, kFlac, kMpegts };

struct DecodeCase {
  EncoderSetup setup;
  Wrap wrap;
  const char* file;   // file name; for raw PCM also the ffmpeg input format
  const char* codec;  // what ffprobe reports
  bool exact;         // decoded samples equal the pushed ones (within the sample width)
  int extraFrames;    // decoded length may exceed the encoded one by this many frames (encoder delay)
};
void PrintTo(const DecodeCase& c, std::ostream* os) { PrintTo(c.setup, os); }

std::string CaseName(const ::testing::TestParamInfo<DecodeCase>& info) {
  const auto& s = info.param.setup;
  return std::string(EncoderKindName(s.kind)) + "_" + std::to_string(s.rate) + "_" +
         std::to_string(s.channels) + "ch";
}

const DecodeCase kCases[] = {
    {{ENCODER_MP3, 44100, 2, 128000}, Wrap::kRaw, "a.mp3", "mp3", false, 2},
    {{ENCODER_MP3, 22050, 1, 32000}, Wrap::kRaw, "a.mp3", "mp3", false, 2},
    {{ENCODER_AAC, 44100, 2, 128000}, Wrap::kRaw, "a.aac", "aac", false, 2},
    {{ENCODER_AAC, 32000, 1, 48000}, Wrap::kRaw, "a.aac", "aac", false, 2},
    {{ENCODER_HEAAC, 48000, 2, 64000}, Wrap::kRaw, "a.aac", "aac", false, 3},
    {{ENCODER_HEAACV2, 48000, 2, 48000}, Wrap::kRaw, "a.aac", "aac", false, 4},
    {{ENCODER_OPUS, 48000, 2, 96000}, Wrap::kOgg, "a.opus", "opus", false, 0},
    {{ENCODER_OPUS, 48000, 1, 64000}, Wrap::kOgg, "a.opus", "opus", false, 0},
    {{ENCODER_VORBIS, 44100, 2, 128000}, Wrap::kOgg, "a.ogg", "vorbis", false, 0},
    {{ENCODER_FLAC, 44100, 2, 0}, Wrap::kFlac, "a.flac", "flac", true, 0},
    {{ENCODER_MP2, 48000, 2, 192000}, Wrap::kRaw, "a.mp2", "mp2", false, 2},
    {{ENCODER_MP2, 32000, 1, 64000}, Wrap::kRaw, "a.mp2", "mp2", false, 2},
    {{ENCODER_S16BE, 48000, 2, 0}, Wrap::kRawPcm, "s16be", "pcm_s16be", true, 0},
    {{ENCODER_S16LE, 44100, 1, 0}, Wrap::kRawPcm, "s16le", "pcm_s16le", true, 0},
    {{ENCODER_S24BE, 48000, 2, 0}, Wrap::kRawPcm, "s24be", "pcm_s24be", true, 0},
    {{ENCODER_S24LE, 48000, 2, 0}, Wrap::kRawPcm, "s24le", "pcm_s24le", true, 0},
    {{ENCODER_S32BE, 48000, 2, 0}, Wrap::kRawPcm, "s32be", "pcm_s32be", true, 0},
    {{ENCODER_S32LE, 48000, 2, 0}, Wrap::kRawPcm, "s32le", "pcm_s32le", true, 0},
    {{ENCODER_F32BE, 48000, 2, 0}, Wrap::kRawPcm, "f32be", "pcm_f32be", true, 0},
    {{ENCODER_F32LE, 44100, 2, 0}, Wrap::kRawPcm, "f32le", "pcm_f32le", true, 0},
    {{ENCODER_SMPTE302M, 48000, 2, 0}, Wrap::kMpegts, "a.ts", "s302m", true, 0},
};

class EncoderDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EncoderDecode, PacketsDecodeToThePushedTone) {
  const DecodeCase& c = GetParam();
  auto s = OpenStream(c.setup);
  ASSERT_TRUE(s) << "kind " << c.setup.kind;
  const size_t frame = static_cast<size_t>(s->frameSize);
  const Tone tone(c.setup.rate, static_cast<size_t>(c.setup.rate) * 3 / 2 + 777);
  const int64_t start = 4321;
  PushTone(*s, tone, {1, frame - 1, frame, frame + 1, 3 * frame + 7}, start);
  const int64_t encoded = static_cast<int64_t>(tone.left.size()) - s->pendingCount;
  ASSERT_EQ(encoded % static_cast<int64_t>(frame), 0);
  ASSERT_FALSE(s->packets.empty());
  DrainEncoder(*s);

  // Continuous time stamps that begin at the first pushed sample, less the encoder's
  // delay, and end at the last encoded one (some encoders keep the delay to the end).
  const auto& p = s->packets;
  const int64_t delay = s->codecContext->initial_padding;
  EXPECT_EQ(p.front().pts, start - delay);
  for (size_t i = 1; i < p.size(); ++i)
    ASSERT_EQ(p[i].pts, p[i - 1].pts + p[i - 1].duration) << "packet " << i;
  EXPECT_LE(p.back().pts + p.back().duration, start + encoded);
  EXPECT_GE(p.back().pts + p.back().duration, start + encoded - delay);

  TempDir dir;
  const std::string path = dir.File(c.file);
  std::string input = "-i " + path;
  switch (c.wrap) {
    case Wrap::kRaw:
      WriteRaw(p, path);
      break;
    case Wrap::kRawPcm:
      WriteRaw(p, path);
      input = std::string("-f ") + c.file + " -ar " + std::to_string(c.setup.rate) + " -ac " +
              std::to_string(c.setup.channels) + " -i " + path;
      break;
    case Wrap::kOgg:
      WriteMuxed(*s, "ogg", path);
      break;
    case Wrap::kFlac:
      WriteMuxed(*s, "flac", path);
      break;
    case Wrap::kMpegts:
      WriteMuxed(*s, "mpegts", path);
      break;
  }
  if (HasFatalFailure()) return;

  const ProbedStream probed = Probe(input);
  EXPECT_EQ(probed.codec, c.codec);
  EXPECT_EQ(probed.rate, c.setup.rate);
  EXPECT_EQ(probed.channels, c.setup.channels);

  const std::vector<float> decoded = Decode(input);
  const int ch = c.setup.channels;
  const int64_t length = static_cast<int64_t>(decoded.size()) / ch;
  EXPECT_GE(length, encoded);
  EXPECT_LE(length, encoded + c.extraFrames * static_cast<int64_t>(frame));

  if (c.exact) {
    // Lossless kinds give the pushed samples back, in place.
    // FLAC takes 16-bit samples here, SMPTE 302M 24-bit ones.
    const int kind = c.setup.kind;
    const double step =
        kind == ENCODER_S16BE || kind == ENCODER_S16LE || kind == ENCODER_FLAC ? 1.0 / 32768 : 1.0 / 8388608;
    int64_t worst = -1;
    double worstError = 0;
    for (int64_t i = 0; i < std::min<int64_t>(length, encoded); ++i) {
      for (int k = 0; k < ch; ++k) {
        const double want =
            ch == 2 ? (k == 0 ? tone.left[i] : tone.right[i]) : (tone.left[i] + tone.right[i]) / 2;
        const double error = std::fabs(decoded[i * ch + k] - want);
        if (error > worstError) worstError = error, worst = i;
      }
    }
    EXPECT_LE(worstError, step) << "sample " << worst;
  }

  // The tone of each side is where it belongs, for lossy kinds too.
  const int rate = c.setup.rate;
  if (ch == 2) {
    EXPECT_GT(ToneLevel(decoded, 2, 0, rate, Tone::kLeftHz),
              20 * ToneLevel(decoded, 2, 0, rate, Tone::kRightHz));
    EXPECT_GT(ToneLevel(decoded, 2, 1, rate, Tone::kRightHz),
              20 * ToneLevel(decoded, 2, 1, rate, Tone::kLeftHz));
    EXPECT_NEAR(ToneLevel(decoded, 2, 0, rate, Tone::kLeftHz), 0.0625, 0.02);
    EXPECT_NEAR(ToneLevel(decoded, 2, 1, rate, Tone::kRightHz), 0.0625, 0.02);
  } else {
    EXPECT_GT(ToneLevel(decoded, 1, 0, rate, Tone::kLeftHz), 0.005);
    EXPECT_GT(ToneLevel(decoded, 1, 0, rate, Tone::kRightHz), 0.005);
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, EncoderDecode, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
