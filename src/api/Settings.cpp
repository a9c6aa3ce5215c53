#include "api/Settings.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <mutex>
#include <span>
#include <sstream>

#include "core/NameTables.h"
#include "log/Log.h"
#include "mux/NetworkRules.h"

namespace {

constexpr const char* kDefaultAgent = "TALVEX Relay.WQ";

// Numbers of the record that are stored in narrower types. Outside these ranges
// the conversion would be undefined, or the muxer would refuse the value only at
// connect, so they are refused at once, naming the field.
constexpr const char* kSegmentDurationRange = "segmentDuration must be from 0 to 2147483 seconds";
constexpr const char* kPatPeriodRange = "patPeriod must be 0 or from 0.0001 to 999999 seconds";
constexpr const char* kSdtPeriodRange = "sdtPeriod must be 0 or from 0.0001 to 999999 seconds";
constexpr const char* kPcrPeriodRange = "pcrPeriod must be from 0 to 2147483647 ms";
constexpr const char* kMuxRateRange = "muxRate must be from 0 to 2147483647 bit/s";
constexpr const char* kMaxDelayRange = "maxDelay must be from 0 to 2147 seconds";
// Integer fields the stream keeps in 16 or 8 bits: a value outside them would
// reach the stream changed (port 65536 + 8001 streamed to port 8001).
constexpr const char* kPortRange = "port must be from 0 to 65535";
constexpr const char* kPayloadSizeRange = "payloadSize must be from 0 to 65535 bytes";
constexpr const char* kTtlRange = "ttl must be from 0 to 255";
// The RTP header carries 7 bits of payload type.
constexpr const char* kRtpPayloadTypeRange = "rtpPayloadType must be from 0 to 127";
constexpr const char* kFecRowsRange = "fecRows must be from 0 to 255";
constexpr const char* kFecColumnsRange = "fecColumns must be from 0 to 255";

constexpr double kIntLimit = 2147483648.0;  // 2^31, the first value above the int range

bool FitsFloat(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

// The stream keeps whole milliseconds in an int (NaN fails every comparison).
bool FitsMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  return ms >= 0 && ms < kIntLimit;
}

// Table periods reach the muxer as text, which it reads only in plain decimal form.
bool IsPlainPeriod(double seconds) {
  return FitsFloat(seconds) &&
         MpegtsSecondsText(static_cast<float>(seconds)).find_first_not_of("0123456789.") == std::string::npos;
}

// The muxer's maximum delay is whole microseconds in an int, computed in single precision.
bool FitsMicroseconds(double seconds) {
  if (!FitsFloat(seconds)) return false;
  const float us = static_cast<float>(seconds) * 1000.0f * 1000.0f;
  return us >= 0 && us < static_cast<float>(kIntLimit);
}

// The status text of the first number of the record that cannot be used, or null.
const char* RefusedNumber(const StreamSettings& s, std::string& value) {
  auto refuse = [&](const char* text, auto number) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << number;
    value = out.str();
    return text;
  };
  if (!FitsMilliseconds(s.segmentDuration)) return refuse(kSegmentDurationRange, s.segmentDuration);
  if (!IsPlainPeriod(s.patPeriod)) return refuse(kPatPeriodRange, s.patPeriod);
  if (!IsPlainPeriod(s.sdtPeriod)) return refuse(kSdtPeriodRange, s.sdtPeriod);
  if (s.pcrPeriod > INT_MAX) return refuse(kPcrPeriodRange, s.pcrPeriod);
  if (s.muxRate > INT_MAX) return refuse(kMuxRateRange, s.muxRate);
  if (!FitsMicroseconds(s.maxDelay)) return refuse(kMaxDelayRange, s.maxDelay);
  struct IntField {
    const char* text;
    int value;
    int maximum;
  };
  const IntField fields[] = {
      {kPortRange, s.port, UINT16_MAX},      {kPayloadSizeRange, s.payloadSize, UINT16_MAX},
      {kTtlRange, s.ttl, UINT8_MAX},         {kRtpPayloadTypeRange, s.rtpPayloadType, 127},
      {kFecRowsRange, s.fecRows, UINT8_MAX}, {kFecColumnsRange, s.fecColumns, UINT8_MAX},
  };
  for (const IntField& f : fields)
    if (f.value < 0 || f.value > f.maximum) return refuse(f.text, f.value);
  return nullptr;
}

// The stream keeps these by way of single precision; the top of the int range
// rounds up to 2^31 there, which no int holds.
int IntViaFloat(float value) {
  return value >= static_cast<float>(kIntLimit) ? INT_MAX : static_cast<int>(value);
}

std::string BitrateRangeText(int bitrate, int minimum, int maximum) {
  return "bitrate " + std::to_string(bitrate) + " is outside the encoder's range of " +
         std::to_string(minimum) + " to " + std::to_string(maximum) + " bit/s";
}

// MPEG-1 Layer II allows only these bitrates, and its encoder library takes
// the low ones in mono and the high ones in stereo; any other fails the open
// with a line of the library's own on standard error.
constexpr int kMp2MonoKbps[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192};
constexpr int kMp2StereoKbps[] = {64, 96, 112, 128, 160, 192, 224, 256, 320, 384};

// The refusal text of a bitrate that mp2 does not take in the channel mode, or empty.
std::string Mp2BitrateRefusal(int bitrate, int channels, bool joint) {
  const bool mono = channels == 1;
  std::string list;
  bool taken = false;
  // The encoder is given whole kbit/s.
  for (int kbps : mono ? std::span<const int>(kMp2MonoKbps) : std::span<const int>(kMp2StereoKbps)) {
    taken = taken || bitrate / 1000 == kbps;
    list += (list.empty() ? "" : ", ") + std::to_string(kbps * 1000);
  }
  if (taken) return {};
  const std::string mode = mono ? "mono" : joint ? "joint stereo" : "stereo";
  return "bitrate " + std::to_string(bitrate) + " is not one that mp2 takes in " + mode + ": " + list +
         " bit/s";
}

std::string TextOf(const char* text) { return text ? std::string(text) : std::string(); }

// Every kind but HLS (whose host is a folder, or server and folder) takes a
// host name or address; a whole URL there fails only at connect, with a text
// that does not say why.
constexpr const char* kHostIsUrl = "host must be a name or an address, not a URL";

bool HostIsUrl(int protocolKind, const char* host) {
  const bool hls = protocolKind >= PROTOCOL_HLS_FILE && protocolKind <= PROTOCOL_HLS_SYNC;
  return !hls && host && std::strstr(host, "://");
}

// The owned copy of a host record for the duration of ApplySettings.
struct StreamConfig {
  explicit StreamConfig(const StreamSettings& s)
      : host(TextOf(s.host)),
        port(s.port),
        mount(TextOf(s.mount)),
        user(TextOf(s.user)),
        password(TextOf(s.password)),
        localAddress(TextOf(s.localAddress)),
        bitrate(s.bitrate),
        sampleRateIndex(s.sampleRateIndex),
        channelMode(s.channelMode),
        highQuality(s.highQuality != 0),
        bitReservoir(s.bitReservoir != 0),
        cutoff(s.cutoff),
        name(TextOf(s.name)),
        description(TextOf(s.description)),
        genre(TextOf(s.genre)),
        url(TextOf(s.url)),
        isPublic(s.isPublic != 0),
        segmentDuration(s.segmentDuration),
        listSize(s.listSize),
        rtpPayloadType(s.rtpPayloadType),
        payloadSize(s.payloadSize),
        ttl(s.ttl),
        fecKind(s.fecKind),
        fecLevel(s.fecLevel),
        fecRows(s.fecRows),
        fecColumns(s.fecColumns),
        pesDataAlign(s.pesDataAlign != 0),
        patPeriod(static_cast<float>(s.patPeriod)),
        sdtPeriod(static_cast<float>(s.sdtPeriod)),
        pcrPeriod(static_cast<float>(s.pcrPeriod)),
        muxRate(static_cast<float>(s.muxRate)),
        maxDelay(static_cast<float>(s.maxDelay)),
        serviceType(TextOf(s.serviceType)),
        sftpKeyText(TextOf(s.sftpKeyText)),
        sftpKeyFile(TextOf(s.sftpKeyFile)),
        sftpServerKey(TextOf(s.sftpServerKey)),
        tlsVerify(s.tlsVerify != 0),
        caFile(TextOf(s.caFile)),
        caDirectory(TextOf(s.caDirectory)),
        frameMarker(s.frameMarker != 0),
        parameters(TextOf(s.parameters)) {
    if (s.size >= sizeof(StreamSettings) && s.agent && *s.agent) agent = s.agent;
  }

  std::string host;
  int port;
  std::string mount, user, password, localAddress;
  int bitrate, sampleRateIndex, channelMode;
  bool highQuality, bitReservoir;
  int cutoff;
  std::string name, description, genre, url;
  bool isPublic;
  double segmentDuration;
  int listSize, rtpPayloadType, payloadSize, ttl, fecKind, fecLevel, fecRows, fecColumns;
  bool pesDataAlign;
  float patPeriod, sdtPeriod, pcrPeriod, muxRate, maxDelay;
  std::string serviceType, sftpKeyText, sftpKeyFile, sftpServerKey;
  bool tlsVerify;
  std::string caFile, caDirectory;
  bool frameMarker;
  std::string parameters;
  std::string agent = kDefaultAgent;
};

}  // namespace

void StreamSettings_SetDefaults(StreamSettings* s) {
  std::memset(s, 0, sizeof *s);
  s->size = sizeof *s;
  s->bitrate = 128;
  s->channelMode = CHANNELS_STEREO;
  s->highQuality = 1;
  s->bitReservoir = 1;
  s->reserved80 = 1;
  s->segmentDuration = 6.4;
  s->listSize = 5;
  s->ttl = 64;
  s->fecRows = 4;
  s->fecColumns = 4;
  s->pesDataAlign = 1;
  s->patPeriod = 0.5;
  s->sdtPeriod = 1.0;
  s->pcrPeriod = 10;
  s->maxDelay = 2.0;
  s->tlsVerify = 1;
}

bool ApplySettings(CStreamer& st, const StreamSettings* settings) {
  if (!settings || settings->size <= 3) return false;
  // Refusals leave the stream as it was, with the reason as its status text.
  auto refuse = [&st](const std::string& text, const std::string& value) {
    LOG_MAIN(2) << st.logPrefix << ": " << text << " (" << value << ")";
    st.lastError = text;
    return false;
  };
  std::string value;
  if (const char* text = RefusedNumber(*settings, value)) return refuse(text, value);
  // The log shows the scheme only: the rest of a URL may hold a password.
  if (HostIsUrl(st.protocolKind, settings->host))
    return refuse(kHostIsUrl, std::string(settings->host, std::strstr(settings->host, "://") + 3) + "...");
  const StreamConfig c(*settings);

  const int channels = c.channelMode == CHANNELS_MONO ? 1 : 2;
  int sampleRate = SampleRate_FromIndex(static_cast<unsigned>(c.sampleRateIndex));
  // "auto": the rate that suits the encoder best at the bitrate.
  if (c.sampleRateIndex == RATE_AUTO) sampleRate = st.GetBestSampleRate(channels, c.bitrate);
  if (st.selectedRow && !IsLosslessKind(st.encoderKind)) {
    const int minimum = st.GetMinBitrate(channels, sampleRate);
    const int maximum = st.GetMaxBitrate(channels, sampleRate);
    if (c.bitrate < minimum || c.bitrate > maximum)
      return refuse(BitrateRangeText(c.bitrate, minimum, maximum), std::to_string(sampleRate) + " Hz");
    if (st.encoderKind == ENCODER_MP2) {
      const std::string text = Mp2BitrateRefusal(c.bitrate, channels, c.channelMode == CHANNELS_JOINT);
      if (!text.empty()) return refuse(text, std::to_string(sampleRate) + " Hz");
    }
  }

  st.localAddress = c.localAddress;
  st.bitReservoir = c.bitReservoir;
  st.jointStereo = c.channelMode == CHANNELS_JOINT;
  st.cutoff = c.cutoff;
  st.frameMarkerEnabled = c.frameMarker;
  st.segmentDurationMs = static_cast<int>(c.segmentDuration * 1000.0);
  st.playlistLength = c.listSize;
  st.rtpPayloadType = static_cast<uint8_t>(c.rtpPayloadType);
  st.payloadSize = static_cast<uint16_t>(c.payloadSize);
  st.patPeriod = c.patPeriod;
  st.sdtPeriod = c.sdtPeriod;
  st.ttl = static_cast<uint8_t>(c.ttl);
  st.fecKind = c.fecKind;
  st.fecLevel = c.fecLevel;
  st.fecRows = static_cast<uint8_t>(c.fecRows);
  st.fecColumns = static_cast<uint8_t>(c.fecColumns);
  st.pesDataAlign = c.pesDataAlign;
  st.pcrPeriod = IntViaFloat(c.pcrPeriod);
  st.muxRate = IntViaFloat(c.muxRate);
  st.maxDelay = c.maxDelay;
  st.serviceType = c.serviceType;
  st.sftpKeyText = c.sftpKeyText;
  st.sftpKeyFile = c.sftpKeyFile;
  {
    // Title updates on another thread read the agent text under this lock.
    std::lock_guard lock(st.metadataMutex);
    st.agentTitle = c.agent;
  }
  st.sftpServerKey = c.sftpServerKey;
  st.tlsVerify = c.tlsVerify;
  st.caFile = c.caFile;
  st.caDirectory = c.caDirectory;

  st.SetParams(c.parameters);

  PrepareParams p;
  p.sampleRate = sampleRate;
  p.bitrate = c.bitrate;
  p.channels = channels;
  p.highQuality = c.highQuality;
  p.host = c.host;
  p.port = static_cast<uint16_t>(c.port);
  p.user = c.user;
  p.password = c.password;
  p.mount = c.mount;
  p.name = c.name;
  p.description = c.description;
  p.genre = c.genre;
  p.url = c.url;
  p.isPublic = c.isPublic;
  if (!st.Prepare(p)) return false;
  // The text of an earlier failure no longer describes the stream.
  st.lastError.clear();
  return true;
}
