// The example host as a user runs it, and its WAV reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/host/WavReader.h"
#include "support/FfTools.h"
#include "support/FfmpegListener.h"
#include "support/FtpServer.h"
#include "support/IcecastServer.h"
#include "support/PeerStall.h"
#include "support/Prerequisite.h"
#include "support/ServerProcess.h"
#include "support/SrtListener.h"
#include "support/SshServer.h"
#include "support/Subprocess.h"
#include "support/TcpPorts.h"
#include "support/TempDir.h"
#include "support/UdpReceiver.h"
#include "support/UvoxServer.h"

namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Seconds that a host run started through RunProcess may take. A run that hangs comes back with
// timedOut set, which the tests check, so it fails one test and does not block the suite.
constexpr double kHostTimeLimit = 30;

// Takes the arguments by value because the program's path is put in front of them; callers pass
// just the flags. It gives no standard input, so the case that feeds a WAV that way calls
// RunProcess itself.
ProcessResult RunHost(std::vector<std::string> args) {
  args.insert(args.begin(), VENTRIX_HOST_PATH);
  return RunProcess(args, kHostTimeLimit);
}

// Splits at newlines and drops them. A newline at the very end adds no empty last entry, so
// "a\nb\n" gives two lines and back() is the last line printed; an empty line in the middle is
// kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// WAV files built byte by byte, so that each header field is the test's own choice.
std::string Le(uint64_t value, int bytes) {
  std::string out;
  // Lowest byte first, as RIFF wants it: Le(0x4000, 2) gives the bytes 00 40. Bits above the
  // requested width are dropped, which lets Le(0x800000, 3) write a negative 24-bit sample from
  // its plain bit pattern.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}
// The bits are copied with memcpy, since reading a float through an integer pointer is undefined.
// 0.5f has the bits 0x3F000000 and comes out as 00 00 00 3F.
std::string LeFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return Le(bits, 4);
}

// RIFF chunks start at even offsets, so an odd payload gets a zero byte after it that the size
// field does not count: "abc" is written with size 3 but takes four bytes. A reader that forgets
// the pad byte looks for the next chunk one byte too early.
std::string Chunk(const std::string& id, const std::string& payload, uint32_t size) {
  return id + Le(size, 4) + payload + (payload.size() % 2 ? std::string(1, '\0') : std::string());
}
// The usual form, whose size field tells the truth about the payload. Cases that need a false size
// write the id and the size by hand.
std::string Chunk(const std::string& id, const std::string& payload) {
  return Chunk(id, payload, static_cast<uint32_t>(payload.size()));
}

// Filled by position in the tests: {1, 2, 22050, 16} is integer PCM, stereo, 22050 Hz, 16 bits.
// The fifth value matters just for tag 0xFFFE, where the real sample format moves into the
// sub-format.
struct WavFormat {
  uint16_t tag;  // 1 integer PCM, 3 float, 0xFFFE extensible
  uint16_t channels;
  uint32_t rate;
  uint16_t bits;
  uint16_t subTag = 0;  // the extensible header's sub-format
};

// Builds a 16-byte body for a plain format and a 40-byte one for the extensible format. Nothing is
// checked here, so a case can ask for formats that the reader has to refuse.
std::string FmtChunk(const WavFormat& f) {
  // Bytes per frame, multiplied before dividing: 24-bit stereo gives 2 * 24 / 8 = 6. The 4-bit
  // mono case comes out as 0, which does no harm because its format tag is what the test expects
  // to be refused.
  const uint16_t align = static_cast<uint16_t>(f.channels * f.bits / 8);
  std::string body =
      Le(f.tag, 2) + Le(f.channels, 2) + Le(f.rate, 4) + Le(f.rate * align, 4) + Le(align, 2) + Le(f.bits, 2);
  // The extension announces its own length of 22 bytes: 2 for the valid bits, 4 for the speaker
  // mask (4 is front centre, 3 is front left and right), 2 for the sub-format and 14 that complete
  // its identifier. The explicit length 14 is needed because the literal holds zero bytes, at
  // which a plain conversion to string would stop.
  if (f.tag == 0xFFFE)
    body += Le(22, 2) + Le(f.bits, 2) + Le(f.channels == 1 ? 4 : 3, 4) + Le(f.subTag, 2) +
            std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return Chunk("fmt ", body);
}

// The RIFF size counts the four letters "WAVE" and the chunks, but not the eight bytes of "RIFF"
// and the size itself. With no chunks it is therefore 4.
std::string Riff(const std::string& chunks) { return "RIFF" + Le(4 + chunks.size(), 4) + "WAVE" + chunks; }

// A complete, well-formed file: format first, then the samples as raw bytes. The caller must
// encode the samples to suit the format, as no conversion happens here.
std::string WavFile(const WavFormat& f, const std::string& samples) {
  return Riff(FmtChunk(f) + Chunk("data", samples));
}

// The name behind the effective user id, which the SFTP runs log on with. The result is copied at
// once, since getpwuid returns storage that a later call may overwrite; an id without an account
// entry gives an empty name.
std::string CurrentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// process started next sees all of it. Binary mode keeps the bytes as they are, and an existing
// file is replaced.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------
// Command line

class HostHelp : public ::testing::TestWithParam<std::string> {};

TEST_P(HostHelp, ListsEveryFlag) {
  const ProcessResult result = RunHost({GetParam()});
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
      "--fast", "--title", "--title-file", "--sdp-file", "--connect-timeout", "--log-level", "--quiet",
      "--help"};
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

INSTANTIATE_TEST_SUITE_P(Forms, HostHelp, ::testing::Values("--help", "-h"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "-h" ? std::string("Short") : std::string("Long");
                         });

// One run of the host that ends with a single line on standard error. The label becomes part of
// the test's name, so it must be unique and made of letters, digits or underscores.
struct RefusalCase {
  const char* label;
  std::vector<std::string> args;  // "DIR" stands for the test's folder
  // In the table, 2 goes with arguments the host rejects, including files they name; 1 with a
  // stream that cannot be created or has nothing to push; 0 with runs that go ahead after a
  // warning.
  int exitCode;
  std::string message;  // one line of stderr; "DIR" as in args
};
// googletest finds this overload by the argument's type and prints the label for a parameter;
// without it, a failure would show the struct as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class HostRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Replaces all occurrences, since the messages that suggest an ffmpeg command hold the folder
// twice. Each search begins at the front again, so the folder's own path must not contain "DIR" or
// the loop would not end.
std::string InDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

TEST_P(HostRefusal, ExitsWithClearMessage) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // Le(0, 8) is two silent frames of 16-bit stereo. All the files are written for each case, so a
  // table row can name any of them without setup of its own.
  WriteFile(dir.File("22050.wav"), WavFile({1, 2, 22050, 16}, Le(0, 8)));
  WriteFile(dir.File("96000.wav"), WavFile({1, 2, 96000, 16}, Le(0, 8)));
  WriteFile(dir.File("text.wav"), "just some text, not a WAV file");
  WriteFile(dir.File("44100.wav"), WavFile({1, 2, 44100, 16}, Le(0, 8)));
  // A valid header with a data chunk of size 0: the file opens well, and the lack of audio shows
  // up only when the host wants to push some.
  WriteFile(dir.File("empty.wav"), WavFile({1, 2, 44100, 16}, ""));
  // A plain file that a case gives where a folder is wanted.
  WriteFile(dir.File("file"), "x");

  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(InDir(arg, dir.Path()));
  const ProcessResult result = RunHost(args);
  // Tests started and timedOut rather than Ok(), because most of these runs are meant to end with
  // a status other than 0.
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.Describe();
  // The one line, and nothing else: no log line or status line says it again.
  EXPECT_EQ(result.err, InDir(GetParam().message, dir.Path()) + "\n");
  EXPECT_THAT(result.out, Not(HasSubstr("status:")));
}

// The kinds that have a destination: none, ism and wavefile have names only.
const char* const kProtocols =
    "icecast2x, icecast20, shoutcast, shoutcast_v1, rtp, rtp_mpegts, udp, udp_mpegts, srt, srt_mpegts, "
    "hls_file, hls_sftp, hls_ftp, hls_sync, rtsp, rtmp, rtmpt, rtmpe, rtmpte, rtmps, rtmpts";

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
                    "ventrix-host: --duration: '-1' is not a number from 0 to 10000000"},
        RefusalCase{"SegmentDurationNotANumber",
                    {"--protocol", "hls_file", "--segment-duration", "nan"},
                    2,
                    "ventrix-host: --segment-duration: 'nan' is not a number from 1 to 2147483"},
        // The module's own ranges: whole seconds in segment names, its int fields.
        RefusalCase{"SegmentDurationZero",
                    {"--protocol", "hls_file", "--segment-duration", "0"},
                    2,
                    "ventrix-host: --segment-duration: '0' is not a number from 1 to 2147483"},
        RefusalCase{"PatPeriodTooShort",
                    {"--protocol", "udp_mpegts", "--pat-period", "0.00001"},
                    2,
                    "ventrix-host: --pat-period: '0.00001' is neither 0 nor a number from 0.0001 to 999999"},
        RefusalCase{"MaxDelayTooLong",
                    {"--protocol", "udp", "--max-delay", "3000"},
                    2,
                    "ventrix-host: --max-delay: '3000' is not a number from 0 to 2147"},
        RefusalCase{"PcrPeriodAboveTheInt",
                    {"--protocol", "udp_mpegts", "--pcr-period", "3000000000"},
                    2,
                    "ventrix-host: --pcr-period: '3000000000' is not an integer from 0 to 2147483647"},
        RefusalCase{"ValueAfterAnEqualsSign",
                    {"--protocol=udp", "--port=70000"},
                    2,
                    "ventrix-host: --port: '70000' is not an integer from 0 to 65535"},
        RefusalCase{
            "SwitchWithAValue", {"--protocol", "udp", "--fast=1"}, 2, "ventrix-host: --fast takes no value"},
        RefusalCase{"UnknownShortFlag", {"-x"}, 2, "ventrix-host: unknown flag -x (see --help)"},
        // What a destination needs, named by its flag before the module sees the settings.
        RefusalCase{"UdpWithoutHost",
                    {"--protocol", "udp_mpegts", "--encoder", "mp2"},
                    2,
                    "ventrix-host: --host is required for udp_mpegts: the receiver's address or a multicast "
                    "group"},
        RefusalCase{"IcecastWithoutHost",
                    {"--protocol", "icecast2x", "--mount", "/live"},
                    2,
                    "ventrix-host: --host is required for icecast2x: the server's name or address"},
        RefusalCase{"FtpWithoutHost",
                    {"--protocol", "hls_ftp", "--encoder", "aac", "--mount", "live"},
                    2,
                    "ventrix-host: --host is required for hls_ftp: the server, a slash and the folder"},
        RefusalCase{"SrtWithoutMount",
                    {"--protocol", "srt", "--encoder", "aac", "--host", "127.0.0.1"},
                    2,
                    "ventrix-host: --mount is required for srt: the stream id that the listener takes"},
        RefusalCase{"SrtPassPhraseTooShort",
                    {"--protocol", "srt_mpegts", "--encoder", "aac", "--host", "127.0.0.1", "--mount", "id",
                     "--password", "short"},
                    2,
                    "ventrix-host: --password: an SRT pass phrase has 10 to 80 bytes; this one has 5"},
        RefusalCase{"HlsWithoutMount",
                    {"--protocol", "hls_file", "--encoder", "aac", "--host", "DIR"},
                    2,
                    "ventrix-host: --mount is required for hls_file: the name of the playlist and its "
                    "segments, e.g. --mount live"},
        RefusalCase{
            "HlsMountWithAFolder",
            {"--protocol", "hls_file", "--encoder", "aac", "--host", "DIR", "--mount", "a/live"},
            2,
            "ventrix-host: --mount: 'a/live' holds a '/'; it names the playlist and its segments only "
            "(the folder goes in --host)"},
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
            "ventrix-host: DIR/22050.wav is 22050 Hz but the stream runs at 44100 Hz; convert it first: "
            "ffmpeg -i DIR/22050.wav -ar 44100 DIR/22050-44100.wav"},
        RefusalCase{
            "WavAtNoStreamRate",
            {"--protocol", "udp", "--wav", "DIR/96000.wav"},
            2,
            "ventrix-host: DIR/96000.wav is 96000 Hz, which is no stream rate; convert it first: ffmpeg -i "
            "DIR/96000.wav -ar 48000 DIR/96000-48000.wav"},
        RefusalCase{"MissingTitleFile",
                    {"--protocol", "udp", "--title-file", "DIR/title.txt"},
                    2,
                    "ventrix-host: cannot read DIR/title.txt"},
        RefusalCase{
            "ProtocolWithoutStreamer",
            {"--protocol", "ism"},
            2,
            std::string("ventrix-host: --protocol: 'ism' has no destination; use one of ") + kProtocols},
        RefusalCase{
            "WavefileWithoutStreamer",
            {"--protocol", "wavefile"},
            2,
            std::string("ventrix-host: --protocol: 'wavefile' has no destination; use one of ") + kProtocols},
        RefusalCase{
            "EncoderTheProtocolRefuses",
            {"--protocol", "rtp", "--encoder", "flac"},
            2,
            "ventrix-host: rtp does not take encoder flac; it takes mp3, aac, heaac, heaacv2, opus, mp2, "
            "s16be, s16le, s24be"},
        RefusalCase{"BitrateAboveTheEncoders",
                    {"--protocol", "udp", "--encoder", "mp3", "--bitrate", "1000000"},
                    2,
                    "ventrix-host: --bitrate: 1000000 is outside what mp3 takes at 44100 Hz stereo (the "
                    "default rate): 32000 to 320000"},
        RefusalCase{"BitrateInKilobitsBelowTheEncoders",
                    {"--protocol", "udp", "--encoder", "mp3", "--bitrate", "8k", "--rate", "48000"},
                    2,
                    "ventrix-host: --bitrate: 8000 is outside what mp3 takes at 48000 Hz stereo: 32000 to "
                    "320000"},
        // A plain number that no encoder takes in bit/s lacks its k; the range is told at the
        // rate of a run without --bitrate, not at the one that the encoder prefers for 128 bit/s.
        RefusalCase{"BitrateWithoutItsK",
                    {"--protocol", "udp", "--bitrate", "128", "--host", "127.0.0.1", "--port", "9"},
                    2,
                    "ventrix-host: --bitrate: 128 is outside what mp3 takes at 44100 Hz stereo (the default "
                    "rate): 32000 to 320000; the value is in bit/s: for 128 kbit/s write 128k"},
        RefusalCase{
            "BitrateOutsideTheWavRate",
            {"--protocol", "udp", "--bitrate", "500k", "--wav", "DIR/22050.wav", "--host", "127.0.0.1",
             "--port", "9"},
            2,
            "ventrix-host: --bitrate: 500000 is outside what mp3 takes at 22050 Hz stereo (the rate of "
            "DIR/22050.wav): 8000 to 160000"},
        // Values that only the module's settings check or the encoder refuses: status 2 all the
        // same, with the flag named; a rate is told by the encoder's own rate query.
        RefusalCase{
            "BitrateThatMp2DoesNotTake",
            {"--protocol", "udp", "--encoder", "mp2", "--bitrate", "48k", "--host", "127.0.0.1", "--port",
             "9"},
            2,
            "ventrix-host: --bitrate: the stream does not take '48k': bitrate 48000 is not one that mp2 "
            "takes in stereo: 64000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000, "
            "384000 bit/s"},
        RefusalCase{"PayloadSizeBelowTheMinimum",
                    {"--protocol", "udp", "--encoder", "s16be", "--payload-size", "10", "--host", "127.0.0.1",
                     "--port", "9"},
                    2,
                    "ventrix-host: --payload-size: the stream does not take '10': payload size is below "
                    "minimum possible"},
        RefusalCase{"RateThatOpusDoesNotTake",
                    {"--protocol", "udp", "--encoder", "opus", "--rate", "44100", "--host", "127.0.0.1",
                     "--port", "9"},
                    2,
                    "ventrix-host: --rate: opus does not take 44100 Hz; it takes 8000, 12000, 16000, 24000, "
                    "48000 Hz"},
        RefusalCase{"RateThatHeaacDoesNotTake",
                    {"--protocol", "udp", "--encoder", "heaac", "--rate", "8000", "--host", "127.0.0.1",
                     "--port", "9"},
                    2,
                    "ventrix-host: --rate: heaac does not take 8000 Hz; it takes 32000, 44100, 48000 Hz"},
        RefusalCase{
            "RateThatMp2DoesNotTake",
            {"--protocol", "udp", "--encoder", "mp2", "--rate", "11025", "--bitrate", "128k", "--host",
             "127.0.0.1", "--port", "9"},
            2,
            "ventrix-host: --rate: mp2 does not take 11025 Hz at 128000 bit/s; it takes 32000, 44100, "
            "48000 Hz"},
        RefusalCase{"RateThatSmpte302mDoesNotTake",
                    {"--protocol", "udp_mpegts", "--encoder", "smpte302m", "--rate", "44100", "--host",
                     "127.0.0.1", "--port", "9"},
                    2,
                    "ventrix-host: --rate: smpte302m does not take 44100 Hz; it takes 48000 Hz"},
        RefusalCase{"HostAsAUrl",
                    {"--protocol", "icecast2x", "--host", "http://127.0.0.1:8000/x", "--mount", "/x"},
                    2,
                    "ventrix-host: --host: give the server's name or address, not a URL (the port goes in "
                    "--port)"},
        RefusalCase{
            "IcecastAtAnIpv6Address",
            {"--protocol", "icecast2x", "--host", "[::1]", "--port", "8000", "--mount", "/x"},
            2,
            "ventrix-host: --host: icecast2x reaches servers over IPv4 only; give an IPv4 address, or a "
            "name that has one"},
        RefusalCase{
            "ShoutcastV1AtAnIpv6Address",
            {"--protocol", "shoutcast_v1", "--host", "::1", "--port", "8000"},
            2,
            "ventrix-host: --host: shoutcast_v1 reaches servers over IPv4 only; give an IPv4 address, "
            "or a name that has one"},
        RefusalCase{"ValueForgotten",
                    {"--protocol", "udp", "--host", "--port", "5004"},
                    2,
                    "ventrix-host: --host needs a value (TEXT), but --port follows it"},
        RefusalCase{"SdpFileInAMissingFolder",
                    {"--protocol", "rtp", "--sdp-file", "DIR/missing/stream.sdp", "--host", "127.0.0.1",
                     "--port", "9"},
                    2,
                    "ventrix-host: --sdp-file: folder DIR/missing does not exist; make it first: mkdir -p "
                    "DIR/missing"},
        RefusalCase{"BitrateWithAnotherUnit",
                    {"--protocol", "udp", "--bitrate", "128kb"},
                    2,
                    "ventrix-host: --bitrate: '128kb' is not a bitrate from 1 to 100000000 bit/s (or 1k to "
                    "100000k)"},
        RefusalCase{"HlsFolderMissing",
                    {"--protocol", "hls_file", "--encoder", "aac", "--host", "DIR/hls", "--mount", "live"},
                    2,
                    "ventrix-host: --host: folder DIR/hls does not exist; make it first: mkdir -p DIR/hls"},
        RefusalCase{"HlsFolderIsAFile",
                    {"--protocol", "hls_file", "--encoder", "aac", "--host", "DIR/file"},
                    2,
                    "ventrix-host: --host: DIR/file is not a folder"},
        RefusalCase{
            "WavRateTheEncoderRefuses",
            {"--protocol", "udp", "--encoder", "opus", "--wav", "DIR/44100.wav"},
            2,
            "ventrix-host: DIR/44100.wav is 44100 Hz, which opus does not take (it takes 8000, 12000, "
            "16000, 24000, 48000 Hz); convert it first: ffmpeg -i DIR/44100.wav -ar 48000 "
            "DIR/44100-48000.wav"},
        RefusalCase{"SdpFileWithoutSessionDescription",
                    {"--protocol", "udp_mpegts", "--sdp-file", "DIR/stream.sdp"},
                    2,
                    "ventrix-host: --sdp-file: udp_mpegts streams have no session description (rtp and "
                    "rtp_mpegts have one)"},
        // Not a refusal: the run goes ahead, but a player would find nothing.
        RefusalCase{
            "HlsRunShorterThanTheList",
            {"--protocol", "hls_file", "--encoder", "aac", "--host", "DIR", "--mount", "live", "--duration",
             "3", "--fast"},
            0,
            "ventrix-host: warning: the playlist appears after 5 segments of 6.4 s (32 s), but this run "
            "pushes 3 s; lower --segment-duration or --list-size, or raise --duration"},
        RefusalCase{"TitleOnPlainUdp",
                    {"--protocol", "udp", "--host", "127.0.0.1", "--port", "9", "--duration", "1", "--fast",
                     "--title", "A - B"},
                    0,
                    "ventrix-host: warning: udp streams carry no titles; the title is not sent"},
        // Not a refusal either: the stream runs, but no standard receiver can decode it.
        RefusalCase{"RtpLittleEndianPcm",
                    {"--protocol", "rtp", "--encoder", "s16le", "--host", "127.0.0.1", "--port", "9",
                     "--duration", "1", "--fast"},
                    0,
                    "ventrix-host: warning: RTP has no payload format for s16le (its 16-bit PCM, L16, is "
                    "big-endian), so the session description names no codec and standard receivers cannot "
                    "decode the stream; use --encoder s16be"},
        RefusalCase{"WavWithoutSamples",
                    {"--protocol", "udp", "--host", "127.0.0.1", "--port", "9", "--wav", "DIR/empty.wav"},
                    1,
                    "ventrix-host: no audio to push: DIR/empty.wav holds no samples"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The user that the host logs on with is the first thing a refused login asks about.
TEST(HostServerRefusal, LoginFailedNamesTheUser) {
  // A real server has to answer, as the message depends on how it refuses the login. Both sides
  // run on loopback, at a port the server object reports.
  IcecastServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  const ProcessResult result =
      RunHost({"--protocol", "icecast2x", "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
               "--mount", "/live", "--password", "not-the-password", "--duration", "2"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 1);
  // No --user was given, so "source" is the name the host used by itself. The whole text is
  // compared, which also shows that no log line was added to it.
  EXPECT_EQ(
      result.err,
      "ventrix-host: Connect failed: Login failed (STATE_FAILED); the server refused user \"source\" with "
      "the --password given: check --user and --password\n");
}

// Where the module's text already names the failed step, the line says it once,
// with the reason and the peer.
TEST(HostServerRefusal, ClosedRtspPortGivesTheReasonOnce) {
  const std::string port = std::to_string(FreeTcpPort());
  const ProcessResult result = RunHost({"--protocol", "rtsp", "--encoder", "aac", "--host", "127.0.0.1",
                                        "--port", port, "--mount", "live", "--duration", "2"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "ventrix-host: connect failed: Connection refused (peer 127.0.0.1:" + port +
                            ") (STATE_FAILED)\n");
}

// A folder missing on the server cannot be seen before the run: the module's errors
// end it with status 1, not 0.
TEST(HostServerRefusal, SftpFolderMissingFailsTheRun) {
  SshClientHome home;
  SshServer server;
  ASSERT_TRUE(server.Ready()) << server.Log();
  TempDir dir;
  const ProcessResult result = RunHost({"--protocol",
                                        "hls_sftp",
                                        "--encoder",
                                        "aac",
                                        "--host",
                                        "127.0.0.1/" + dir.File("missing"),
                                        "--port",
                                        std::to_string(server.Port()),
                                        "--mount",
                                        "live",
                                        "--user",
                                        CurrentUser(),
                                        "--sftp-key-file",
                                        server.ClientKeyFile(),
                                        "--segment-duration",
                                        "1",
                                        "--list-size",
                                        "2",
                                        "--duration",
                                        "4"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  // One line, naming the file that could not be written (its name carries
  // the time) with the SFTP back-end's reason.
  EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
  EXPECT_THAT(result.err, StartsWith("ventrix-host: PushAudio failed: Failed to send data: SFTP Open " +
                                     dir.File("missing") + "/live-"));
  EXPECT_THAT(result.err, EndsWith(".ts.tmp failed: SFTP server: No such file (STATE_FAILED)\n"));
}

// A rate that the encoder's rate query admits but its library refuses at the bitrate: the
// flag is named, and the module's reason follows its words.
TEST(HostCommandLine, RateThatTheEncoderFailsAt) {
  const ProcessResult result = RunHost(
      {"--protocol", "udp", "--encoder", "vorbis", "--rate", "8000", "--host", "127.0.0.1", "--port", "9"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 2) << result.Describe();
  EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
  EXPECT_THAT(result.err,
              StartsWith("ventrix-host: --rate: the stream does not take '8000': codec failed init"));
}

TEST(HostCommandLine, ModuleThatCannotBeLoaded) {
  TempDir dir;
  const std::string path = dir.File("libnone.so");
  WriteFile(path, "not a shared object");
  const ProcessResult result = RunHost({"--module", path, "--protocol", "udp"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  // The user named the file: a mistake to mend, as any other flag's.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err.rfind("ventrix-host: --module: cannot load " + path + ": ", 0), 0u) << result.err;
}

// ---------------------------------------------------------------------------
// Streaming, received on loopback as MPEG-TS over UDP and decoded by ffmpeg

// A sine of `hz` at -6 dBFS, `seconds` long, as 32-bit float stereo or 16-bit mono samples.
std::string SineSamples(double hz, int rate, double seconds, bool float32Stereo) {
  std::string bytes;
  // Frames, not values: 4 s at 22050 Hz are 88200. A fraction of a frame would be cut off.
  const int count = static_cast<int>(seconds * rate);
  for (int i = 0; i < count; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / rate));
    // Stereo gets the same value left and right, so mixing down or picking one channel keeps the
    // tone. In the 16-bit form the peak is about 16384, and the cast to unsigned keeps the two's
    // complement bits of negative values: -1 is written as FF FF.
    bytes += float32Stereo ? LeFloat(v) + LeFloat(v) : Le(static_cast<uint16_t>(std::lround(v * 32767)), 2);
  }
  return bytes;
}

// Upward zero crossings per second over the middle second of the audio.
double ToneFrequency(const std::vector<float>& samples, int rate) {
  // Less than two seconds of audio gives 0, which matches no expected tone and so fails the
  // comparison. The limit also leaves at least half a second on both sides of the window.
  if (samples.size() < 2 * static_cast<size_t>(rate)) return 0;
  // The window is one second around the centre, away from the encoder's start and end. For 3 s at
  // 44100 Hz it runs from 66150 - 22050 = 44100 up to 88200.
  const size_t from = samples.size() / 2 - rate / 2;
  int crossings = 0;
  // Each step from below zero to zero or above adds 1, and a sine does that once per period. Over
  // exactly one second the count is the frequency in Hz, give or take one at the edges. Reading i
  // + 1 stays inside the data because of the audio left after the window.
  for (size_t i = from; i < from + rate; ++i) crossings += samples[i] < 0 && samples[i + 1] >= 0;
  return crossings;
}

// One source and what must come out at the far end. The host is told neither the expected tone nor
// the expected length through these fields; they are compared with what ffmpeg decodes.
struct StreamCase {
  const char* label;
  std::vector<std::string> args;  // "DIR" stands for the test's folder
  int rate;                       // what the receiver decodes
  double seconds;
  double toneHz;
  std::string pushing;  // the host's line that names the source and the rate
  // Rows that leave it out get an empty string, and then the host's standard input is empty.
  std::string input;    // a file given to the host's standard input, "DIR" as in args
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class HostStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HostStreaming, ReceiverDecodesTheTone) {
  if (!ProgramAvailable("ffmpeg") || !ProgramAvailable("ffprobe"))
    PREREQUISITE_MISSING() << "ffmpeg and ffprobe needed";
  TempDir dir;
  WriteFile(dir.File("440-48000.wav"), WavFile({3, 2, 48000, 32}, SineSamples(440, 48000, 4, true)));
  WriteFile(dir.File("660-22050.wav"), WavFile({1, 1, 22050, 16}, SineSamples(660, 22050, 4, false)));
  // Longer than the tone's default duration.
  WriteFile(dir.File("500-16000.wav"), WavFile({1, 1, 16000, 16}, SineSamples(500, 16000, 22, false)));
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.Ok());

  std::vector<std::string> args = {"--protocol", "udp_mpegts", "--host",
                                   "127.0.0.1",  "--port",     std::to_string(receiver.Port()),
                                   "--fast",     "--title",    "Tone & <test>"};
  for (const std::string& arg : GetParam().args) args.push_back(InDir(arg, dir.Path()));
  args.insert(args.begin(), VENTRIX_HOST_PATH);
  const std::string input = GetParam().input.empty() ? "" : ReadFile(InDir(GetParam().input, dir.Path()));
  const ProcessResult result = RunProcess(args, kHostTimeLimit, input);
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
        StreamCase{"ToneInFixedBlocks",
                   {"--encoder=mp2", "--rate=48000", "--tone", "750", "--duration=3", "--block", "1000"},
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
            "samples per call"},
        StreamCase{"WavPlaysWhole",
                   {"--wav", "DIR/500-16000.wav"},
                   16000,
                   22,
                   500,
                   "pushing DIR/500-16000.wav at 16000 Hz to udp_mpegts with mp3, 576 samples per call"},
        StreamCase{"WavFromStandardInput",
                   {"--wav", "-"},
                   22050,
                   4,
                   660,
                   "pushing standard input at 22050 Hz to udp_mpegts with mp3, 576 samples per call",
                   "DIR/660-22050.wav"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.label); });

TEST(HostStreaming, InterruptStopsAndClosesTheStream) {
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.Ok());
  TempDir dir;
  const std::string log = dir.File("host.log");
  // --duration 0 streams until Ctrl-C, as the README says. The signal waits until
  // the host streams and audio arrives, however loaded the machine is.
  ServerProcess host({VENTRIX_HOST_PATH, "--protocol", "udp_mpegts", "--host", "127.0.0.1", "--port",
                      std::to_string(receiver.Port()), "--duration", "0"},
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
  // Stopped cleanly, and still the status of an interrupted program.
  ASSERT_TRUE(WIFEXITED(host.Status()) && WEXITSTATUS(host.Status()) == 130) << ReadFile(log);
  const std::vector<std::string> out = Lines(ReadFile(log));
  EXPECT_THAT(out, Contains("interrupted: stopping"));
  EXPECT_THAT(out, Contains("state: STATE_STOPPING"));
  EXPECT_EQ(out.back().rfind("pushed ", 0), 0u) << ReadFile(log);
  EXPECT_GT(receiver.Count(), 0u);
}

// ---------------------------------------------------------------------------
// Titles, against a real Icecast server

// Icecast changes the titles of Ogg mounts only inside the stream: the host says so
// once, in its own words, and sends none.
TEST(HostTitles, OggMountSaysOnceThatTitlesDoNotChange) {
  IcecastServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  const ProcessResult result =
      RunHost({"--protocol", "icecast2x", "--encoder", "opus", "--host", "127.0.0.1", "--port",
               std::to_string(server.Port()), "--mount", "/live.ogg", "--password",
               IcecastServer::kSourcePassword, "--duration", "2", "--title", "Artist - Title"});
  ASSERT_TRUE(result.started && !result.timedOut) << result.Describe();
  EXPECT_EQ(result.exitCode, 0) << result.Describe();
  EXPECT_EQ(result.err,
            "ventrix-host: warning: Icecast takes the titles of Ogg streams (opus, vorbis, flac) only inside "
            "the stream, which the module does not write; the title is not sent\n");
  EXPECT_THAT(Lines(result.out), Contains("state: STATE_STREAMING"));
  EXPECT_THAT(result.out, Not(HasSubstr("title: ")));
}

// A title request that waits for a stopped server (UpdateMetadata blocks for
// 5.1 s, twice with the retry) leaves the audio's pacing alone: every progress
// line comes when its audio is due, none a whole request's wait late.
TEST(HostTitles, WaitingTitleRequestKeepsTheAudioPaced) {
  IcecastServer server;
  ASSERT_TRUE(server.Ready()) << server.Logs();
  TempDir dir;
  const std::string titleFile = dir.File("title.txt"), log = dir.File("host.log");
  WriteFile(titleFile, "One\n");
  ServerProcess host(
      {VENTRIX_HOST_PATH, "--protocol", "icecast2x", "--encoder", "mp3", "--bitrate", "32k", "--host",
       "127.0.0.1", "--port", std::to_string(server.Port()), "--mount", "/live", "--password",
       IcecastServer::kSourcePassword, "--duration", "20", "--title-file", titleFile},
      log);
  ASSERT_GT(host.Pid(), 0);
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::seconds(40);
  std::vector<std::pair<double, double>> progress;  // seen at (s since the first), audio pushed (s)
  Clock::time_point first;
  size_t read = 0;
  std::optional<PeerStall> stall;
  std::string text;
  while (host.Running() && Clock::now() < giveUp) {
    text = ReadFile(log);
    for (size_t end; (end = text.find('\n', read)) != std::string::npos; read = end + 1) {
      const std::string line = text.substr(read, end - read);
      double pushed;
      if (std::sscanf(line.c_str(), "progress: %lf s of", &pushed) == 1) {
        if (progress.empty()) first = Clock::now();
        progress.emplace_back(SecondsSince(first), pushed);
      }
      if (line == "title: One" && !stall) {
        stall.emplace(server.Pid());
        WriteFile(titleFile, "Two\n");
      }
    }
    // The stall covers the title's two requests; the server takes the rest of the run.
    if (stall && progress.size() >= 3) stall->Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stall) stall->Resume();
  ASSERT_TRUE(host.Ended(20000)) << ReadFile(log);
  ASSERT_TRUE(stall && stall->Count() > 0) << ReadFile(log);
  ASSERT_GE(progress.size(), 3u) << ReadFile(log);
  for (const auto& [seen, pushed] : progress)
    EXPECT_LT(seen - (pushed - progress.front().second), 4.0) << "a progress line came late:\n"
                                                              << ReadFile(log);
}

// ---------------------------------------------------------------------------
// The README's examples, as written, against local peers started the obvious way

// The example host's command lines in the README's Run section, each as its words
// (continuation lines joined, double quotes taken off).
std::vector<std::vector<std::string>> ReadmeExamples() {
  // The path starts from the test folder, so the working directory does not matter. If the file
  // cannot be found, the list ends up empty and the examples fail with "no README example".
  std::istringstream readme(ReadFile(std::string(VENTRIX_TEST_DIR) + "/../README.md"));
  std::vector<std::vector<std::string>> commands;
  bool inRun = false;
  std::string command;
  for (std::string line; std::getline(readme, line);) {
    // A heading of the second level switches the section on or off. "### " does not begin with "##
    // ", so subsections of Run stay part of it.
    if (line.rfind("## ", 0) == 0) inRun = line == "## Run";
    // Lines indented by four spaces are code in Markdown; the text between them is passed over.
    // Blank lines and shell comments inside the code are skipped next.
    if (!inRun || line.rfind("    ", 0) != 0) continue;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    command += line.substr(first);
    // Only the backslash goes, and the space before it stays to part the words: "--port 8000 \"
    // followed by "--mount /live" becomes "--port 8000 --mount /live". The command is kept until a
    // line without a backslash completes it.
    if (command.back() == '\\') {
      command.pop_back();
      continue;
    }
    std::vector<std::string> words;
    std::string word;
    // `any` remembers that quotes were seen, so that "" counts as an empty word while several
    // spaces in a row add none. Inside quotes a space belongs to the word: --name "My Radio" gives
    // two words.
    bool quoted = false, any = false;
    for (char c : command) {
      if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any || !word.empty()) words.push_back(word);
        word.clear();
        any = false;
      } else {
        word += c;
      }
    }
    // The last word has no space behind it and is added here.
    if (any || !word.empty()) words.push_back(word);
    command.clear();
    // The section may show other commands as well; only those that start the host by this exact
    // path are kept.
    if (!words.empty() && words[0] == "build/tools/host/ventrix-host") commands.push_back(words);
  }
  return commands;
}

// What a case starts before the host runs and looks at afterwards.
struct ExampleRun {
  std::map<std::string, std::string> values;  // flag -> the peer's value, put in place of the README's
  // Called in the test's own thread while the host streams, so whatever it does must fit into the
  // seconds of the case. It may be left empty, as may check.
  std::function<void(const std::string& log)> whileRunning;  // given the host's output so far
  std::function<void(const std::string& out)> check;         // after the host ended
  // Keeps the servers alive until the host has ended and the checks are done. A shared_ptr<void>
  // remembers how to delete the object it was made from, so servers of different types fit in one
  // list.
  std::vector<std::shared_ptr<void>> peers;
};

struct ExampleCase {
  const char* protocol;  // picks the README example
  double seconds;        // --duration of the test run
  // Starts the peers, which must be ready when it returns, because the host is launched right
  // after it.
  std::function<ExampleRun(const TempDir& dir)> start;
};
void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.protocol; }

// Makes a server, stores it in the run and returns it with its real type, so the caller can ask it
// for its port and let the check capture it.
template <class T, class... A>
std::shared_ptr<T> Peer(ExampleRun& run, A&&... args) {
  auto peer = std::make_shared<T>(std::forward<A>(args)...);
  run.peers.push_back(peer);
  return peer;
}

// Waits until the host has printed `line`, at most 30 s.
bool WaitForLine(const std::string& logPath, const std::string& line) {
  // Looks for the text anywhere in the log, so callers end it with a newline: otherwise a longer
  // line with the same beginning would match, or one that is still being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(logPath).find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ReadmeExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ReadmeExample, StreamsAndExitsZero) {
  if (!ProgramAvailable("ffmpeg")) PREREQUISITE_MISSING() << "ffmpeg needed";
  std::vector<std::string> args;
  for (const auto& example : ReadmeExamples())
    for (size_t i = 0; i + 1 < example.size(); ++i)
      if (example[i] == "--protocol" && example[i + 1] == GetParam().protocol) args = example;
  ASSERT_FALSE(args.empty()) << "no README example for " << GetParam().protocol;

  TempDir dir;
  ExampleRun run = GetParam().start(dir);
  if (::testing::Test::HasFatalFailure()) return;
  run.values["--duration"] = std::to_string(GetParam().seconds);
  for (const auto& [flag, value] : run.values) {
    bool replaced = false;
    for (size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == flag) {
        args[i + 1] = value;
        replaced = true;
      }
    // Only where the README says to add it.
    if (!replaced) {
      ASSERT_TRUE(flag == "--port" || flag == "--duration") << flag << " is not in the README's example";
      args.insert(args.end(), {flag, value});
    }
  }
  args[0] = VENTRIX_HOST_PATH;
  const std::string log = dir.File("host.log"), errors = dir.File("host.err");
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  // Standard output and standard error apart: a normal run writes nothing to the latter.
  ServerProcess host({"sh", "-c", "exec " + command + "2>'" + errors + "'"}, log);
  ASSERT_GT(host.Pid(), 0);
  if (run.whileRunning) run.whileRunning(log);
  ASSERT_TRUE(host.Ended(static_cast<int>(GetParam().seconds * 1000) + 30000)) << ReadFile(log);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(WIFEXITED(host.Status())) << out;
  EXPECT_EQ(WEXITSTATUS(host.Status()), 0) << out << ReadFile(errors);
  EXPECT_EQ(ReadFile(errors), "");
  EXPECT_THAT(Lines(out), Contains("state: STATE_STREAMING")) << out;
  if (run.check) run.check(out);
}

ExampleRun HlsFile(const TempDir& dir) {
  ExampleRun run;
  const std::string folder = dir.File("hls");
  // The host refuses a folder that does not exist, so it is made beforehand.
  std::filesystem::create_directory(folder);
  run.values["--host"] = folder;
  // A player started once the host says the playlist is ready finds audio in it.
  run.whileRunning = [folder](const std::string& log) {
    ASSERT_TRUE(WaitForLine(log, "playlist ready: " + folder + "/live.m3u8\n")) << ReadFile(log);
    // Plays two seconds and throws the result away; what counts is that ffmpeg opens the playlist
    // and ends without an error. This happens while the host is still adding segments, as it would
    // for a listener.
    const ProcessResult played = RunProcess(
        {"ffmpeg", "-v", "error", "-i", folder + "/live.m3u8", "-t", "2", "-f", "null", "-"}, kToolSeconds);
    EXPECT_TRUE(played.Ok()) << played.Describe();
  };
  return run;
}

ExampleRun HlsSftp(const TempDir& dir) {
  ExampleRun run;
  Peer<SshClientHome>(run);
  auto server = Peer<SshServer>(run);
  // EXPECT and not ASSERT, because ASSERT leaves the function without a value and this one has to
  // return an ExampleRun. The same holds for the other functions that start peers.
  EXPECT_TRUE(server->Ready()) << server->Log();
  // The server, then an absolute folder.
  run.values["--host"] = "127.0.0.1/" + dir.Path();
  // The README's port, user and key belong to its imagined server, so they are replaced by those
  // of the one started here, which accepts the user running the test.
  run.values["--port"] = std::to_string(server->Port());
  run.values["--user"] = CurrentUser();
  run.values["--sftp-key-file"] = server->ClientKeyFile();
  // Captures the server's pointer by value, because this function has returned by the time the
  // check runs. The printed hash must be the server's own, or a user who copies it into
  // --sftp-server-key would pin the wrong key.
  run.check = [server](const std::string& out) {
    EXPECT_THAT(Lines(out),
                Contains("server key: " + server->HostKeyHash() + " (pin it with --sftp-server-key)"));
  };
  return run;
}

ExampleRun HlsFtp(const TempDir&) {
  ExampleRun run;
  auto server = Peer<FtpServer>(run);
  EXPECT_TRUE(server->Ready()) << server->Logs();
  // The README's folder hls, below the login folder.
  const std::string folder = server->MakeFolder("hls");
  // One slash, so the folder counts from the login folder, unlike the SFTP example with its
  // absolute path.
  run.values["--host"] = "127.0.0.1/hls";
  run.values["--port"] = std::to_string(server->Port());
  run.values["--user"] = FtpServer::kUser;
  run.values["--password"] = FtpServer::kPassword;
  // RNTO is the FTP command that gives the new name in a rename. Finding the playlist there shows
  // that it was uploaded under another name first, so a player does not fetch it half written.
  run.check = [server, folder](const std::string&) {
    EXPECT_THAT(server->Commands({"RNTO"}), Contains("RNTO " + folder + "/live.m3u8")) << server->Logs();
  };
  return run;
}

// Icecast and Shoutcast v1: the README's title reaches the mount; `taken` is the server's line on it.
ExampleRun Icecast(const std::string& taken) {
  // --user and --mount are not replaced, so the example's own values must suit the server; the
  // address, the port and the password are.
  ExampleRun run;
  auto server = Peer<IcecastServer>(run);
  EXPECT_TRUE(server->Ready()) << server->Logs();
  run.values["--host"] = "127.0.0.1";
  run.values["--port"] = std::to_string(server->Port());
  run.values["--password"] = IcecastServer::kSourcePassword;
  // `taken` is copied into the check, since the argument is often a temporary that is gone when
  // the check runs. Both ends are asked: the host says that it sent the title, the server's log
  // that it took it.
  run.check = [server, taken](const std::string& out) {
    EXPECT_THAT(Lines(out), Contains("title: Artist - Title"));
    EXPECT_NE(server->Logs().find(taken), std::string::npos) << server->Logs();
  };
  return run;
}

ExampleRun Shoutcast(const TempDir&) {
  ExampleRun run;
  // The credentials of the README's example are the server's.
  auto server = Peer<UvoxServer>(run, std::vector<std::string>{"--user", "dj", "--password", "secret"});
  EXPECT_NE(server->Port(), 0);
  run.values["--host"] = "127.0.0.1";
  run.values["--port"] = std::to_string(server->Port());
  // This peer is asked only whether audio arrived; it would not have if the example's user and
  // password had been refused.
  run.check = [server](const std::string&) { EXPECT_FALSE(server->Audio().empty()); };
  return run;
}

ExampleRun UdpMpegts(const TempDir&) {
  ExampleRun run;
  auto receiver = Peer<UdpReceiver>(run);
  EXPECT_TRUE(receiver->Ok());
  run.values["--host"] = "127.0.0.1";
  run.values["--port"] = std::to_string(receiver->Port());
  // The codec is the one that the README's command chooses. The example gets no --encoder from
  // here, so changing it there means changing it here.
  run.check = [receiver](const std::string&) {
    receiver->Stop();
    EXPECT_EQ(ProbeAudio(receiver->Bytes()).codec, "mp2");
  };
  return run;
}

// The receiver is started as the README says, from the session description file.
ExampleRun Rtp(const TempDir& dir) {
  ExampleRun run;
  // RTP uses the next port for its control packets, so two neighbouring ports have to be free. A
  // result of 0 means that none were found.
  const uint16_t port = FreeUdpPortPair();
  EXPECT_NE(port, 0);
  const std::string sdp = dir.File("stream.sdp");
  run.values["--host"] = "127.0.0.1";
  run.values["--port"] = std::to_string(port);
  run.values["--sdp-file"] = sdp;
  run.whileRunning = [sdp, port](const std::string& log) {
    ASSERT_TRUE(WaitForLine(log, "sdp file: " + sdp + "\n")) << ReadFile(log);
    // The description must name the port given here and payload type 97, since a receiver knows
    // the stream from this file alone.
    EXPECT_NE(ReadFile(sdp).find("m=audio " + std::to_string(port) + " RTP/AVP 97"), std::string::npos);
    // ffmpeg allows a local file to open only certain protocols, so udp and rtp are allowed by
    // name; without that it would refuse the streams the description points to. The case runs 8 s
    // so that ffmpeg can start and still get its two seconds.
    const ProcessResult played = RunProcess({"ffmpeg", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                             "-i", sdp, "-t", "2", "-f", "null", "-"},
                                            kToolSeconds);
    EXPECT_TRUE(played.Ok()) << played.Describe();
  };
  return run;
}

ExampleRun SrtMpegts(const TempDir&) {
  ExampleRun run;
  // The passphrase has to be the README's. It contains spaces, so it also shows that the quoted
  // word reaches the host in one piece.
  auto listener = Peer<SrtListener>(run, SrtListener::Program::kFfmpeg, "&passphrase=a pass phrase");
  EXPECT_TRUE(listener->WaitBound()) << listener->Log();
  run.values["--host"] = "127.0.0.1";
  run.values["--port"] = std::to_string(listener->Port());
  run.check = [listener](const std::string&) {
    // Finish comes before the log and the bytes are read, so both are complete. The stream id in
    // the log is the one from the README's command.
    listener->Finish();
    EXPECT_NE(listener->Log().find("streamid [stream-id]"), std::string::npos) << listener->Log();
    EXPECT_FALSE(listener->Bytes().empty()) << listener->Log();
  };
  return run;
}

// RTMP and RTSP: ffmpeg as the server, the copy it made probed.
ExampleRun FfmpegServer(const std::vector<std::string>& input, const std::string& scheme,
                        const std::string& path, const std::string& host, const std::string& outName) {
  ExampleRun run;
  const uint16_t port = FreeTcpPort();
  auto listener =
      Peer<FfmpegListener>(run, input, scheme + "://127.0.0.1:" + std::to_string(port) + path, outName);
  // The host makes the connection, so the server must be listening before it starts.
  EXPECT_TRUE(listener->WaitListening(port)) << listener->Log();
  run.values["--host"] = host;
  run.values["--port"] = std::to_string(port);
  run.check = [listener](const std::string&) {
    // ffmpeg finishes its copy when it ends, so the file is probed only after that.
    EXPECT_TRUE(listener->WaitEnded()) << listener->Log();
    EXPECT_NE(listener->Probe().out.find("codec_name=aac"), std::string::npos) << listener->Log();
  };
  return run;
}

// The seconds fit what each case waits for: 3 or 4 are enough to see data or a title arrive, the
// segmented uploads get 7, and the cases in which a player joins during the run get 8 and 10.
INSTANTIATE_TEST_SUITE_P(
    Examples, ReadmeExample,
    ::testing::Values(ExampleCase{"hls_file", 10, HlsFile}, ExampleCase{"hls_sftp", 7, HlsSftp},
                      ExampleCase{"hls_ftp", 7, HlsFtp},
                      ExampleCase{"icecast2x", 3,
                                  [](const TempDir&) {
                                    // The server's log line repeats the title with its new value,
                                    // so it proves the content as well as the arrival.
                                    return Icecast(
                                        "Metadata on mountpoint /live changed to \"Artist - Title\"");
                                  }},
                      ExampleCase{"shoutcast_v1", 4,
                                  [](const TempDir&) {
                                    // Here the log names the request and the mount but not the
                                    // title; the title itself is checked in the host's output.
                                    return Icecast(
                                        std::string("Received admin command admin.cgi on mount \"") +
                                        IcecastServer::kShoutcastMount + "\"");
                                  }},
                      ExampleCase{"shoutcast", 3, Shoutcast}, ExampleCase{"udp_mpegts", 3, UdpMpegts},
                      ExampleCase{"rtp", 8, Rtp}, ExampleCase{"srt_mpegts", 3, SrtMpegts},
                      ExampleCase{"rtmp", 3,
                                  [](const TempDir&) {
                                    return FfmpegServer({"-listen", "1", "-timeout", "20"}, "rtmp",
                                                        "/app/stream", "127.0.0.1/app", "out.flv");
                                  }},
                      ExampleCase{"rtsp", 3,
                                  [](const TempDir&) {
                                    return FfmpegServer({"-rtsp_flags", "listen", "-timeout", "20"}, "rtsp",
                                                        "/live", "127.0.0.1", "out.mka");
                                  }}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.protocol); });

// ---------------------------------------------------------------------------
// WAV reader

struct WavCase {
  const char* label;
  std::string bytes;
  int rate;
  // The count in the file's header, which the reader reports as it is. The samples it delivers are
  // stereo in either case, so mono files expect each value twice.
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
  // Open answers with an empty string on success and with the reason otherwise, so a failure
  // prints that reason.
  ASSERT_EQ(reader.Open(path), "");
  EXPECT_EQ(reader.SampleRate(), GetParam().rate);
  EXPECT_EQ(reader.Channels(), GetParam().channels);
  // Small reads, so that a block boundary falls inside the data.
  std::vector<float> got;
  // Room for 3 frames of 2 values. Read counts in frames, hence 2 * n values are kept per turn,
  // and 0 ends the loop. The mono case with five frames needs at least two reads.
  float block[2 * 3];
  for (size_t n; (n = reader.Read(block, 3)) > 0;) got.insert(got.end(), block, block + 2 * n);
  ASSERT_EQ(got.size(), GetParam().stereo.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], GetParam().stereo[i]) << "value " << i;
}

// As signed numbers: 0, 16384, -32768, 32767 and -16384. Divided by 32768 they give 0, 0.5, -1,
// just under 1 and -0.5, so both ends of the range are covered.
const std::string kInt16Mono = Le(0, 2) + Le(0x4000, 2) + Le(0x8000, 2) + Le(0x7FFF, 2) + Le(0xC000, 2);
const std::vector<float> kInt16MonoStereo = {
    0, 0, 0.5f, 0.5f, -1, -1, 32767 / 32768.0f, 32767 / 32768.0f, -0.5f, -0.5f};

// Integers are divided by half their range, for 24 bits 0x400000 / 0x800000 = 0.5, so -1 is
// reached and +1 is not. Floats pass unchanged even beyond 1, as the 1.5 shows. In the extensible
// rows the fifth value decides between integer and float. The cut-off row announces 6 bytes of
// data with frames of 4, so one frame comes out and the remaining 2 bytes are dropped.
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

// The error is the bare reason without the file's name; the host puts "cannot read" and the path
// in front of it.
struct WavRefusal {
  const char* label;
  std::string bytes;
  std::string error;
};
void PrintTo(const WavRefusal& c, std::ostream* os) { *os << c.label; }

class WavRefusing : public ::testing::TestWithParam<WavRefusal> {};

// Checks the reason and also the state afterwards: a reader whose Open failed must deliver no
// frames, so a caller that reads on gets no header bytes as audio.
TEST_P(WavRefusing, AnswersTheReason) {
  TempDir dir;
  const std::string path = dir.File("in.wav");
  WriteFile(path, GetParam().bytes);
  WavReader reader;
  EXPECT_EQ(reader.Open(path), GetParam().error);
  // Exactly one stereo frame, matching the 1 passed to Read.
  float block[2];
  EXPECT_EQ(reader.Read(block, 1), 0u);
}

// A 16-bit stereo format at 8000 Hz, whose correct alignment is 2 * 16 / 8 = 4. FmtChunk works the
// alignment out by itself, so a wrong one has to be built here.
std::string FmtWithAlign(uint16_t align) {
  return Chunk("fmt ", Le(1, 2) + Le(2, 2) + Le(8000, 4) + Le(8000 * 4, 4) + Le(align, 2) + Le(16, 2));
}

// Each header has one thing wrong, so the message is not in doubt. The short format chunk has 14
// bytes and lacks the bits per sample; the one cut by the end of the file announces 16 and has 4.
// The extensible row without a sub-format uses the plain 16-byte body. An extensible file is
// judged by its sub-format, so 2 there gives the same message as 2 in the tag.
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
