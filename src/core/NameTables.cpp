/*
 * Maps small numeric settings to names for logs and converts sample rates to and from their
 * indexes, all through constant arrays. The position in an array is the value itself, so entries
 * have to stay in the order of the kinds they name. The rate indexes are also the bit numbers of
 * the rate masks in the encoder table.
 */
#include "core/NameTables.h"

#include <array>
#include <cstddef>

namespace {

// The size comes from the array's type, so the bounds check follows when entries are added.
template <size_t N>
const char* Lookup(const std::array<const char*, N>& table, unsigned index) {
  return index < N ? table[index] : "?";
}

constexpr std::array<const char*, 24> kProtocolNames = {
    "none",     "icecast2x",  "icecast20", "shoutcast", "shoutcast_v1", "rtp",
    "rtp_mpegts", "udp",      "udp_mpegts", "srt",      "srt_mpegts",   "hls_file",
    "hls_sftp", "hls_ftp",    "hls_sync",  "rtsp",      "rtmp",         "rtmpt",
    "rtmpe",    "rtmpte",     "rtmps",     "rtmpts",    "ism",          "wavefile"};

constexpr std::array<const char*, 17> kEncoderNames = {
    "mp3",   "aac",   "heaac", "heaacv2", "opus",  "vorbis", "flac",  "mp2",      "s16be",
    "s16le", "s24be", "s24le", "s32be",   "s32le", "f32be",  "f32le", "smpte302m"};

constexpr std::array<const char*, 10> kRateNames = {"auto", "8k",  "11k025", "12k", "16k",
                                                    "22k050", "24k", "32k",  "44k1", "48k"};

constexpr std::array<const char*, 3> kChannelModeNames = {"mono", "stereo", "joint"};
constexpr std::array<const char*, 3> kFecKindNames = {"parity", "ulp", "prompeg"};
constexpr std::array<const char*, 11> kFecLevelNames = {"none", "5",       "10",      "20", "25", "33",
                                                        "50",   "100rec3", "100rec4", "1d", "2d"};

// Has to match kRateNames entry by entry and stay ascending, because SampleRate_ToIndex takes the
// first rate that is large enough.
constexpr std::array<int, 10> kRates = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

}  // namespace

const char* ProtocolName(unsigned kind) { return Lookup(kProtocolNames, kind); }
const char* EncoderKindName(unsigned kind) { return Lookup(kEncoderNames, kind); }
const char* SampleRateName(unsigned index) { return Lookup(kRateNames, index); }
const char* ChannelModeName(unsigned mode) { return Lookup(kChannelModeNames, mode); }
const char* FecKindName(unsigned kind) { return Lookup(kFecKindNames, kind); }
const char* FecLevelName(unsigned level) { return Lookup(kFecLevelNames, level); }

int SampleRate_FromIndex(unsigned index) { return index < kRates.size() ? kRates[index] : 0; }

// Rounds up to the next listed rate: 20000 gives index 5, 22050 Hz. Zero, negative values and
// anything above 48000 give 0, automatic.
int SampleRate_ToIndex(int hz) {
  if (hz <= 0) return 0;
  for (unsigned i = 1; i < kRates.size(); ++i)
    if (hz <= kRates[i]) return static_cast<int>(i);
  return 0;
}
