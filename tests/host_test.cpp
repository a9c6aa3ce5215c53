// The example host as a user runs it, and its WAV reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/host/WavReader.h"
#include "support/FfTools.h"
#include "support/ServerProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/UdpReceiver.h"

namespace {

using ::testing::Contains;

constexpr double kHostTimeLimit = 30;

ProcessResult RunHost(std::vector<std::string> args) {
  args.insert(args.begin(), VENTRIX_HOST_PATH);
  return RunProcess(args, kHostTimeLimit);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// WAV files built byte by byte, so that each header field is the test's own choice.
std::string Le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}
std::string LeFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return Le(bits, 4);
}

std::string Chunk(const std::string& id, const std::string& payload, uint32_t size) {
  return id + Le(size, 4) + payload + (payload.size() % 2 ? std::string(1, '\0') : std::string());
}
std::string Chunk(const std::string& id, const std::string& payload) {
  return Chunk(id, payload, static_cast<uint32_t>(payload.size()));
}

struct WavFormat {
  uint16_t tag;  // 1 integer PCM, 3 float, 0xFFFE extensible
  uint16_t channels;
  uint32_t rate;
  uint16_t bits;
  uint16_t subTag = 0;  // the extensible header's sub-format
};

std::string FmtChunk(const WavFormat& f) {
  const uint16_t align = static_cast<uint16_t>(f.channels * f.bits / 8);
  std::string body =
      Le(f.tag, 2) + Le(f.channels, 2) + Le(f.rate, 4) + Le(f.rate * align, 4) + Le(align, 2) + Le(f.bits, 2);
  if (f.tag == 0xFFFE)
    body += Le(22, 2) + Le(f.bits, 2) + Le(f.channels == 1 ? 4 : 3, 4) + Le(f.subTag, 2) +
            std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return Chunk("fmt ", body);
}

std::string Riff(const std::string& chunks) { return "RIFF" + Le(4 + chunks.size(), 4) + "WAVE" + chunks; }

std::string WavFile(const WavFormat& f, const std::string& samples) {
  return Riff(FmtChunk(f) + Chunk("data", samples));
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------
// Command line

TEST(HostCommandLine, HelpListsEveryFlag) {
  const ProcessResult result = RunHost({"--help"});
  ASSERT_TRUE(result.Ok()) << result.Describe();
  const std::vector<std::string> flags = {
      // every StreamSettings field that a host sets
      "--host", "--port", "--mount", "--user", "--password", "--local-address", "--bitrate", "--rate",
      "--channels", "--high-quality", "--bit-reservoir", "--cutoff", "--name", "--description", "--genre",
      "--url", "--public", "--segment-duration", "--list-size", "--rtp-payload-type", "--payload-size",
      "--ttl", "--fec-kind", "--fec-level", "--fec-rows", "--fec-columns", "--pes-data-align", "--pat-period",
      "--sdt-period", "--pcr-period", "--mux-rate", "--max-delay", "--service-type", "--sftp-key-text",
      "--sftp-key-file", "--sftp-server-key", "--tls-verify", "--ca-file", "--ca-directory", "--frame-marker",
      "--parameters", "--agent",
      // the host's own
      "--module", "--protocol", "--encoder", "--sub-protocol", "--tone", "--wav", "--duration", "--block",
      "--fast", "--title", "--title-file", "--connect-timeout", "--log-level", "--quiet", "--help"};
  std::vector<std::string> listed;
  for (const std::string& line : Lines(result.out)) {
    // "  --flag VALUE   help": the flag is the first word of an indented line.
    if (line.rfind("  --", 0) != 0) continue;
    const size_t end = line.find(' ', 2);
    listed.push_back(line.substr(2, end - 2));
    const size_t gap = line.find("  ", end);
    EXPECT_TRUE(gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos)
        << "no help text: " << line;
  }
  for (const std::string& flag : flags) EXPECT_THAT(listed, Contains(flag));
  EXPECT_EQ(listed.size(), flags.size());
}

struct RefusalCase {
  const char* label;
  std::vector<std::string> args;  // "DIR" stands for the test's folder
  int exitCode;
  std::string message;  // one line of stderr; "DIR" as in args
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class HostRefusal : public ::testing::TestWithParam<RefusalCase> {};

std::string InDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

TEST_P(HostRefusal, ExitsWithClearMessage) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  WriteFile(dir.File("22050.wav"), WavFile({1, 2, 22050, 16}, Le(0, 8)));
  WriteFile(dir.File("96000.wav"), WavFile({1, 2, 96000, 16}, Le(0, 8)));
  WriteFile(dir.File("text.wav"), "just some text, not a WAV file");

  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(InDir(arg, dir.Path()));
  const ProcessResult result = RunHost(args);
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.Describe();
  EXPECT_THAT(Lines(result.err), Contains(InDir(GetParam().message, dir.Path())));
}

const char* const kProtocols =
    "none, icecast2x, icecast20, shoutcast, shoutcast_v1, rtp, rtp_mpegts, udp, udp_mpegts, srt, srt_mpegts, "
    "hls_file, hls_sftp, hls_ftp, hls_sync, rtsp, rtmp, rtmpt, rtmpe, rtmpte, rtmps, rtmpts, ism, wavefile";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusal,
    ::testing::Values(
        RefusalCase{"UnknownFlag", {"--bogus"}, 2, "ventrix-host: unknown flag --bogus (see --help)"},
        RefusalCase{"StrayArgument", {"stray"}, 2, "ventrix-host: unexpected argument 'stray' (see --help)"},
        RefusalCase{
            "MissingValue", {"--protocol", "udp", "--port"}, 2, "ventrix-host: --port needs a value (N)"},
        RefusalCase{
            "NoProtocol", {"--encoder", "aac"}, 2, "ventrix-host: --protocol is required (see --help)"},
        RefusalCase{
            "UnknownProtocol",
            {"--protocol", "udpx"},
            2,
            std::string("ventrix-host: --protocol: unknown protocol 'udpx' (known: ") + kProtocols + ")"},
        RefusalCase{
            "UnknownEncoder",
            {"--protocol", "udp", "--encoder", "wma"},
            2,
            "ventrix-host: --encoder: unknown encoder 'wma' (known: mp3, aac, heaac, heaacv2, opus, vorbis, "
            "flac, mp2, s16be, s16le, s24be, s24le, s32be, s32le, f32be, f32le, smpte302m)"},
        RefusalCase{"PortTooLarge",
                    {"--protocol", "udp", "--port", "70000"},
                    2,
                    "ventrix-host: --port: '70000' is not an integer from 0 to 65535"},
        RefusalCase{"PortNotANumber",
                    {"--protocol", "udp", "--port", "80x"},
                    2,
                    "ventrix-host: --port: '80x' is not an integer from 0 to 65535"},
        RefusalCase{
            "RateBetweenRates",
            {"--protocol", "udp", "--rate", "44000"},
            2,
            "ventrix-host: --rate: '44000' is not a stream rate (8000, 11025, 12000, 16000, 22050, 24000, "
            "32000, 44100, 48000)"},
        RefusalCase{"UnknownChannelMode",
                    {"--protocol", "udp", "--channels", "quad"},
                    2,
                    "ventrix-host: --channels: 'quad' is not one of mono, stereo, joint"},
        RefusalCase{"UnknownFecLevel",
                    {"--protocol", "rtp", "--fec-level", "15"},
                    2,
                    "ventrix-host: --fec-level: '15' is not one of none, 5, 10, 20, 25, 33, 50, 100rec3, "
                    "100rec4, 1d, "
                    "2d"},
        RefusalCase{"SwitchNotZeroOrOne",
                    {"--protocol", "icecast2x", "--tls-verify", "yes"},
                    2,
                    "ventrix-host: --tls-verify: 'yes' is not 0 or 1"},
        RefusalCase{"NegativeDuration",
                    {"--protocol", "udp", "--duration", "-1"},
                    2,
                    "ventrix-host: --duration: '-1' is not a number from 0 to 1e+07"},
        RefusalCase{"SegmentDurationNotANumber",
                    {"--protocol", "hls_file", "--segment-duration", "nan"},
                    2,
                    "ventrix-host: --segment-duration: 'nan' is not a number from 0 to 86400"},
        RefusalCase{"ZeroTone",
                    {"--protocol", "udp", "--tone", "0"},
                    2,
                    "ventrix-host: --tone: '0' is not a number above 0 and at most 24000"},
        RefusalCase{"ToneAndWav",
                    {"--protocol", "udp", "--tone", "440", "--wav", "DIR/22050.wav"},
                    2,
                    "ventrix-host: --tone and --wav exclude each other"},
        RefusalCase{"MissingWav",
                    {"--protocol", "udp", "--wav", "DIR/missing.wav"},
                    2,
                    "ventrix-host: cannot read DIR/missing.wav: No such file or directory"},
        RefusalCase{"NotAWav",
                    {"--protocol", "udp", "--wav", "DIR/text.wav"},
                    2,
                    "ventrix-host: cannot read DIR/text.wav: not a RIFF/WAVE file"},
        RefusalCase{
            "WavAtAnotherRate",
            {"--protocol", "udp", "--wav", "DIR/22050.wav", "--rate", "44100"},
            2,
            "ventrix-host: DIR/22050.wav is 22050 Hz but the stream runs at 44100 Hz; only 48000 Hz files "
            "are converted"},
        RefusalCase{
            "WavAtNoStreamRate",
            {"--protocol", "udp", "--wav", "DIR/96000.wav"},
            2,
            "ventrix-host: DIR/96000.wav is 96000 Hz, which is no stream rate; only 48000 Hz files are "
            "converted"},
        RefusalCase{"MissingTitleFile",
                    {"--protocol", "udp", "--title-file", "DIR/title.txt"},
                    2,
                    "ventrix-host: cannot read DIR/title.txt"},
        RefusalCase{"ProtocolWithoutStreamer",
                    {"--protocol", "ism"},
                    1,
                    "ventrix-host: cannot create stream for protocol ism"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

TEST(HostCommandLine, ModuleThatCannotBeLoaded) {
  TempDir dir;
  const std::string path = dir.File("libnone.so");
  WriteFile(path, "not a shared object");
  const ProcessResult result = RunHost({"--module", path, "--protocol", "udp"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err.rfind("ventrix-host: cannot load " + path + ": ", 0), 0u) << result.err;
}

// ---------------------------------------------------------------------------
// Streaming, received on loopback as MPEG-TS over UDP and decoded by ffmpeg

// A sine of `hz` at -6 dBFS, `seconds` long, as 32-bit float stereo or 16-bit mono samples.
std::string SineSamples(double hz, int rate, double seconds, bool float32Stereo) {
  std::string bytes;
  const int count = static_cast<int>(seconds * rate);
  for (int i = 0; i < count; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / rate));
    bytes += float32Stereo ? LeFloat(v) + LeFloat(v) : Le(static_cast<uint16_t>(std::lround(v * 32767)), 2);
  }
  return bytes;
}

// Upward zero crossings per second over the middle second of the audio.
double ToneFrequency(const std::vector<float>& samples, int rate) {
  if (samples.size() < 2 * static_cast<size_t>(rate)) return 0;
  const size_t from = samples.size() / 2 - rate / 2;
  int crossings = 0;
  for (size_t i = from; i < from + rate; ++i) crossings += samples[i] < 0 && samples[i + 1] >= 0;
  return crossings;
}

struct StreamCase {
  const char* label;
  std::vector<std::string> args;  // "DIR" stands for the test's folder
  int rate;                       // what the receiver decodes
  double seconds;
  double toneHz;
  std::string pushing;  // the host's line that names the source and the rate
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class HostStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HostStreaming, ReceiverDecodesTheTone) {
  if (!ProgramAvailable("ffmpeg") || !ProgramAvailable("ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe needed";
  TempDir dir;
  WriteFile(dir.File("440-48000.wav"), WavFile({3, 2, 48000, 32}, SineSamples(440, 48000, 4, true)));
  WriteFile(dir.File("660-22050.wav"), WavFile({1, 1, 22050, 16}, SineSamples(660, 22050, 4, false)));
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.Ok());

  std::vector<std::string> args = {"--protocol", "udp_mpegts", "--host",
                                   "127.0.0.1",  "--port",     std::to_string(receiver.Port()),
                                   "--fast",     "--title",    "Tone & <test>"};
  for (const std::string& arg : GetParam().args) args.push_back(InDir(arg, dir.Path()));
  const ProcessResult result = RunHost(args);
  receiver.Stop();
  ASSERT_TRUE(result.Ok()) << result.Describe();
  const std::vector<std::string> out = Lines(result.out);
  EXPECT_THAT(out, Contains(InDir(GetParam().pushing, dir.Path())));
  EXPECT_THAT(out, Contains("state: STATE_STREAMING"));
  EXPECT_THAT(out, Contains("title: Tone & <test>"));
  EXPECT_THAT(out, Contains("state: STATE_IDLE"));
  char pushed[64];
  std::snprintf(pushed, sizeof pushed, "pushed %.1f s of audio", GetParam().seconds);
  EXPECT_EQ(out.back(), pushed);

  const std::string bytes = receiver.Bytes();
  const ProbedAudio probed = ProbeAudio(bytes);
  EXPECT_EQ(probed.rate, GetParam().rate) << probed.process.Describe();
  const DecodedAudio decoded = DecodeAudio(bytes);
  ASSERT_TRUE(decoded.process.Ok()) << decoded.process.Describe();
  std::vector<float> samples(decoded.samples);
  std::memcpy(samples.data(), decoded.process.out.data(), samples.size() * sizeof(float));
  // Encoder delay and padding, and the frames that stay in the encoder at Close, add up
  // to a few frames.
  EXPECT_NEAR(static_cast<double>(samples.size()) / GetParam().rate, GetParam().seconds, 0.2);
  EXPECT_NEAR(ToneFrequency(samples, GetParam().rate), GetParam().toneHz, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, HostStreaming,
    ::testing::Values(
        StreamCase{"ToneAtTheEncodersRate",
                   {"--duration", "3"},
                   44100,
                   3,
                   1000,
                   "pushing a 1000 Hz tone at 44100 Hz to udp_mpegts with mp3, 1152 samples per call"},
        StreamCase{
            "ToneInFixedBlocks",
            {"--encoder", "mp2", "--rate", "48000", "--tone", "750", "--duration", "3", "--block", "1000"},
            48000,
            3,
            750,
            "pushing a 750 Hz tone at 48000 Hz to udp_mpegts with mp2, 1000 samples per call"},
        StreamCase{"WavAtItsOwnRate",
                   {"--wav", "DIR/660-22050.wav"},
                   22050,
                   4,
                   660,
                   "pushing DIR/660-22050.wav at 22050 Hz to udp_mpegts with mp3, 576 samples per call"},
        StreamCase{
            "WavConvertedFrom48000",
            {"--wav", "DIR/440-48000.wav", "--rate", "32000"},
            32000,
            4,
            440,
            "pushing DIR/440-48000.wav at 32000 Hz (converted from 48000 Hz) to udp_mpegts with mp3, 1152 "
            "samples per call"},
        StreamCase{
            "WavCutAtTheDuration",
            {"--wav", "DIR/440-48000.wav", "--rate", "24000", "--duration", "3"},
            24000,
            3,
            440,
            "pushing DIR/440-48000.wav at 24000 Hz (converted from 48000 Hz) to udp_mpegts with mp3, 576 "
            "samples per call"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.label); });

TEST(HostStreaming, InterruptStopsAndClosesTheStream) {
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.Ok());
  TempDir dir;
  const std::string log = dir.File("host.log");
  // Real-time pacing keeps the host streaming when the signal comes; the signal
  // waits until the host streams and audio arrives, however loaded the machine is.
  ServerProcess host({VENTRIX_HOST_PATH, "--protocol", "udp_mpegts", "--host", "127.0.0.1", "--port",
                      std::to_string(receiver.Port()), "--duration", "60"},
                     log);
  ASSERT_GT(host.Pid(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(log).find("state: STATE_STREAMING") == std::string::npos || receiver.Count() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(log);
    ASSERT_TRUE(host.Running()) << ReadFile(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(host.Pid(), SIGINT);
  ASSERT_TRUE(host.Ended(20000)) << ReadFile(log);
  receiver.Stop();
  ASSERT_TRUE(WIFEXITED(host.Status()) && WEXITSTATUS(host.Status()) == 0) << ReadFile(log);
  const std::vector<std::string> out = Lines(ReadFile(log));
  EXPECT_THAT(out, Contains("interrupted: stopping"));
  EXPECT_THAT(out, Contains("state: STATE_STOPPING"));
  EXPECT_EQ(out.back().rfind("pushed ", 0), 0u) << ReadFile(log);
  EXPECT_GT(receiver.Count(), 0u);
}

// ---------------------------------------------------------------------------
// WAV reader

struct WavCase {
  const char* label;
  std::string bytes;
  int rate;
  int channels;
  std::vector<float> stereo;  // what Read gives: left, right, left, right ...
};
void PrintTo(const WavCase& c, std::ostream* os) { *os << c.label; }

class WavReading : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavReading, GivesStereoFloats) {
  TempDir dir;
  const std::string path = dir.File("in.wav");
  WriteFile(path, GetParam().bytes);
  WavReader reader;
  ASSERT_EQ(reader.Open(path), "");
  EXPECT_EQ(reader.SampleRate(), GetParam().rate);
  EXPECT_EQ(reader.Channels(), GetParam().channels);
  // Small reads, so that a block boundary falls inside the data.
  std::vector<float> got;
  float block[2 * 3];
  for (size_t n; (n = reader.Read(block, 3)) > 0;) got.insert(got.end(), block, block + 2 * n);
  ASSERT_EQ(got.size(), GetParam().stereo.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], GetParam().stereo[i]) << "value " << i;
}

const std::string kInt16Mono = Le(0, 2) + Le(0x4000, 2) + Le(0x8000, 2) + Le(0x7FFF, 2) + Le(0xC000, 2);
const std::vector<float> kInt16MonoStereo = {
    0, 0, 0.5f, 0.5f, -1, -1, 32767 / 32768.0f, 32767 / 32768.0f, -0.5f, -0.5f};

INSTANTIATE_TEST_SUITE_P(
    Formats, WavReading,
    ::testing::Values(
        WavCase{"Int16Mono", WavFile({1, 1, 44100, 16}, kInt16Mono), 44100, 1, kInt16MonoStereo},
        WavCase{"Int16Stereo",
                WavFile({1, 2, 22050, 16}, Le(0x4000, 2) + Le(0xC000, 2) + Le(0x2000, 2) + Le(0xE000, 2)),
                22050,
                2,
                {0.5f, -0.5f, 0.25f, -0.25f}},
        WavCase{
            "Int24Stereo",
            WavFile({1, 2, 48000, 24}, Le(0x400000, 3) + Le(0xC00000, 3) + Le(0x7FFFFF, 3) + Le(0x800000, 3)),
            48000,
            2,
            {0.5f, -0.5f, 8388607 / 8388608.0f, -1}},
        WavCase{"Int32Mono",
                WavFile({1, 1, 32000, 32}, Le(0x40000000, 4) + Le(0x80000000, 4) + Le(0xE0000000, 4)),
                32000,
                1,
                {0.5f, 0.5f, -1, -1, -0.25f, -0.25f}},
        WavCase{"Float32Stereo",
                WavFile({3, 2, 48000, 32}, LeFloat(0.25f) + LeFloat(-0.75f) + LeFloat(1.5f) + LeFloat(-1)),
                48000,
                2,
                {0.25f, -0.75f, 1.5f, -1}},
        // A NaN or infinity would stay in the encoder's filters for the rest of the stream.
        WavCase{"Float32NotFiniteIsSilence",
                WavFile({3, 2, 48000, 32}, LeFloat(std::numeric_limits<float>::quiet_NaN()) +
                                               LeFloat(std::numeric_limits<float>::infinity()) +
                                               LeFloat(0.5f) + LeFloat(0.5f)),
                48000,
                2,
                {0, 0, 0.5f, 0.5f}},
        WavCase{"ExtensibleInt24Stereo",
                WavFile({0xFFFE, 2, 44100, 24, 1}, Le(0x400000, 3) + Le(0xC00000, 3)),
                44100,
                2,
                {0.5f, -0.5f}},
        WavCase{"ExtensibleFloatMono",
                WavFile({0xFFFE, 1, 16000, 32, 3}, LeFloat(0.125f) + LeFloat(-0.5f)),
                16000,
                1,
                {0.125f, 0.125f, -0.5f, -0.5f}},
        // Chunks before and after the samples: an odd-sized one with its pad byte, and a
        // trailing one that must not be read as audio.
        WavCase{"ChunksAroundTheData",
                Riff(Chunk("LIST", "abc") + FmtChunk({1, 1, 8000, 16}) + Chunk("data", Le(0x4000, 2)) +
                     Chunk("id3 ", Le(0x7FFF7FFF, 4))),
                8000,
                1,
                {0.5f, 0.5f}},
        // Writers that stream to a pipe cannot fill in the size: read to the end of the file.
        WavCase{"DataSizeUnknown",
                Riff(FmtChunk({1, 1, 8000, 16})) + "data" + Le(0xFFFFFFFF, 4) + Le(0x4000, 2) + Le(0xC000, 2),
                8000,
                1,
                {0.5f, 0.5f, -0.5f, -0.5f}},
        // A last frame cut short by the end of the file is dropped, not padded with garbage.
        WavCase{"PartialLastFrame",
                Riff(FmtChunk({1, 2, 8000, 16})) + "data" + Le(6, 4) + Le(0x4000, 2) + Le(0xC000, 2) +
                    Le(0x1000, 2),
                8000,
                2,
                {0.5f, -0.5f}}),
    [](const ::testing::TestParamInfo<WavCase>& info) { return std::string(info.param.label); });

struct WavRefusal {
  const char* label;
  std::string bytes;
  std::string error;
};
void PrintTo(const WavRefusal& c, std::ostream* os) { *os << c.label; }

class WavRefusing : public ::testing::TestWithParam<WavRefusal> {};

TEST_P(WavRefusing, AnswersTheReason) {
  TempDir dir;
  const std::string path = dir.File("in.wav");
  WriteFile(path, GetParam().bytes);
  WavReader reader;
  EXPECT_EQ(reader.Open(path), GetParam().error);
  float block[2];
  EXPECT_EQ(reader.Read(block, 1), 0u);
}

std::string FmtWithAlign(uint16_t align) {
  return Chunk("fmt ", Le(1, 2) + Le(2, 2) + Le(8000, 4) + Le(8000 * 4, 4) + Le(align, 2) + Le(16, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, WavRefusing,
    ::testing::Values(
        WavRefusal{"Empty", "", "not a RIFF/WAVE file"},
        WavRefusal{"BigEndianRiff", "RIFX" + Le(4, 4) + "WAVE", "not a RIFF/WAVE file"},
        WavRefusal{"NotWave", "RIFF" + Le(4, 4) + "AVI ", "not a RIFF/WAVE file"},
        WavRefusal{"NoChunks", Riff(""), "no fmt chunk"},
        WavRefusal{"NoData", Riff(FmtChunk({1, 2, 8000, 16})), "no data chunk"},
        WavRefusal{"DataBeforeFmt", Riff(Chunk("data", Le(0, 4)) + FmtChunk({1, 2, 8000, 16})),
                   "data chunk before fmt chunk"},
        WavRefusal{"ShortFmt", Riff(Chunk("fmt ", Le(1, 2) + Le(2, 2) + Le(8000, 4) + Le(0, 4) + Le(4, 2))),
                   "truncated fmt chunk"},
        WavRefusal{"FmtCutByEndOfFile", Riff("fmt " + Le(16, 4) + Le(1, 2) + Le(2, 2)),
                   "truncated fmt chunk"},
        WavRefusal{"EightBit", WavFile({1, 1, 8000, 8}, "\x80"), "unsupported sample format: 8-bit integer"},
        WavRefusal{"Double", WavFile({3, 1, 8000, 64}, Le(0, 8)), "unsupported sample format: 64-bit float"},
        WavRefusal{"Adpcm", WavFile({2, 1, 8000, 4}, Le(0, 4)), "unsupported format tag 0x0002"},
        WavRefusal{"ExtensibleAdpcm", WavFile({0xFFFE, 2, 8000, 16, 2}, Le(0, 4)),
                   "unsupported format tag 0x0002"},
        WavRefusal{
            "ExtensibleWithoutSubFormat",
            Riff(Chunk("fmt ", Le(0xFFFE, 2) + Le(2, 2) + Le(8000, 4) + Le(32000, 4) + Le(4, 2) + Le(16, 2)) +
                 Chunk("data", Le(0, 4))),
            "unsupported extensible sub-format"},
        WavRefusal{"ThreeChannels", WavFile({1, 3, 8000, 16}, Le(0, 6)),
                   "3 channels: only mono and stereo are supported"},
        WavRefusal{"RateZero", WavFile({1, 2, 0, 16}, Le(0, 4)), "unsupported sample rate 0"},
        WavRefusal{"AlignmentMismatch", Riff(FmtWithAlign(3) + Chunk("data", Le(0, 4))),
                   "block alignment does not match the sample format"}),
    [](const ::testing::TestParamInfo<WavRefusal>& info) { return std::string(info.param.label); });

}  // namespace
