#include "api/Settings.h"

#include <cstring>

#include "core/NameTables.h"

namespace {

constexpr const char* kDefaultAgent = "TALVEX Relay.WQ";

std::string TextOf(const char* text) { return text ? std::string(text) : std::string(); }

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
  const StreamConfig c(*settings);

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
  st.pcrPeriod = static_cast<int>(c.pcrPeriod);
  st.muxRate = static_cast<int>(c.muxRate);
  st.maxDelay = c.maxDelay;
  st.serviceType = c.serviceType;
  st.sftpKeyText = c.sftpKeyText;
  st.sftpKeyFile = c.sftpKeyFile;
  st.agentTitle = c.agent;
  st.sftpServerKey = c.sftpServerKey;
  st.tlsVerify = c.tlsVerify;
  st.caFile = c.caFile;
  st.caDirectory = c.caDirectory;

  st.SetParams(c.parameters);

  PrepareParams p;
  p.sampleRate = SampleRate_FromIndex(static_cast<unsigned>(c.sampleRateIndex));
  p.bitrate = c.bitrate;
  p.channels = c.channelMode == CHANNELS_MONO ? 1 : 2;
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
  return st.Prepare(p);
}
