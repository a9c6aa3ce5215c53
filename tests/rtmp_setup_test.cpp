// What the RTMP and RTSP streamers make of the host's settings and metadata
// before anything is sent: class tables, URLs, options, the pending metadata.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/Settings.h"
#include "core/Metadata.h"
#include "core/NameTables.h"
#include "mux/StreamerRtmp.h"
#include "mux/StreamerRtsp.h"
#include "support/ApiStream.h"
#include "support/LogCapture.h"

namespace {

std::map<std::string, std::string> Entries(const AvDict& d) {
  std::map<std::string, std::string> out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(d.get(), e))) out[e->key] = e->value;
  return out;
}

struct ClassCase {
  int protocol;
  uint64_t word;
  uint64_t encoders;
  uint16_t defaultPort;
};

const ClassCase kClassCases[] = {
    {PROTOCOL_RTMP, 0x1B07, 0xF, 1935},  {PROTOCOL_RTMPT, 0x1B07, 0xF, 80},
    {PROTOCOL_RTMPE, 0x1B07, 0xF, 1935}, {PROTOCOL_RTMPTE, 0x1B07, 0xF, 80},
    {PROTOCOL_RTMPS, 0x1B07, 0xF, 443},  {PROTOCOL_RTMPTS, 0x1B07, 0xF, 443},
    {PROTOCOL_RTSP, 0x1B07, 0x10F, 554},
};

class StreamerTables : public ::testing::TestWithParam<ClassCase> {};

// The registry makes the class of each kind; its tables are what the host
// reads, and its encoder mask is what SetEncoder enforces.
TEST_P(StreamerTables, WordsMaskPortAndEncoderChecks) {
  const ClassCase& c = GetParam();
  ApiStream s(c.protocol, "Tables");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), c.word);
  EXPECT_EQ(s->GetEncoderMask(s.Handle()), c.encoders);
  EXPECT_EQ(CStreamer::Create(c.protocol, "Port")->GetDefaultPort(), c.defaultPort);
  for (int kind = ENCODER_MP3; kind <= ENCODER_SMPTE302M; ++kind) {
    const bool accepted = s.SetEncoder(kind);
    EXPECT_EQ(accepted, ((c.encoders >> kind) & 1) != 0) << "kind " << kind;
    if (!accepted) {
      EXPECT_EQ(s.State(), STATE_IDLE) << "kind " << kind;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamerTables, ::testing::ValuesIn(kClassCases), [](const auto& info) {
  return std::string(ProtocolName(static_cast<unsigned>(info.param.protocol)));
});

struct UrlCase {
  const char* name;
  int protocol;
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* mount;
  const char* url;
};

const UrlCase kUrlCases[] = {
    {"RtmpWithoutPortLeavesItToTheProtocol", PROTOCOL_RTMP, "127.0.0.1", 0, "", "", "app/stream",
     "rtmp://127.0.0.1/app/stream"},
    {"RtmpsWithoutPort", PROTOCOL_RTMPS, "127.0.0.1", 0, "", "", "app/stream",
     "rtmps://127.0.0.1/app/stream"},
    {"RtmpsWithPort", PROTOCOL_RTMPS, "127.0.0.1", 1936, "", "", "app/stream",
     "rtmps://127.0.0.1:1936/app/stream"},
    {"CredentialsEncoded", PROTOCOL_RTMPT, "media.example", 8080, "b:ob", "p@ss w", "/live",
     "rtmpt://b%3Aob:p%40ss%20w@media.example:8080/live"},
    {"ColonInThePasswordStays", PROTOCOL_RTMP, "media.example", 0, "bob", "a:b", "live",
     "rtmp://bob:a:b@media.example/live"},
    {"UserWithoutPassword", PROTOCOL_RTMPE, "media.example", 0, "bob", "", "live",
     "rtmpe://bob@media.example/live"},
    {"PortBeforeTheHostPath", PROTOCOL_RTMPTE, "media.example/app", 1940, "", "", "live",
     "rtmpte://media.example:1940/app/live"},
    {"HostPathEndingInSlash", PROTOCOL_RTMPTS, "media.example/app/", 0, "", "", "live",
     "rtmpts://media.example/app/live"},
    // A bare IPv6 literal goes in brackets, or its colons would read as a port.
    {"BareIpv6WithoutPort", PROTOCOL_RTMP, "::1", 0, "", "", "app/stream", "rtmp://[::1]/app/stream"},
    {"BareIpv6BeforeTheHostPath", PROTOCOL_RTMP, "2001:db8::5/app", 1940, "", "", "live",
     "rtmp://[2001:db8::5]:1940/app/live"},
    {"BracketedIpv6StaysAsItIs", PROTOCOL_RTSP, "[::1]", 8554, "", "", "live", "rtsp://[::1]:8554/live"},
    {"HostAndPortTextIsNotIpv6", PROTOCOL_RTMP, "media.example:1936", 0, "", "", "live",
     "rtmp://media.example:1936/live"},
    {"RtspWithoutPort", PROTOCOL_RTSP, "127.0.0.1", 0, "", "", "live", "rtsp://127.0.0.1/live"},
    {"RtspWithPort", PROTOCOL_RTSP, "127.0.0.1", 8554, "u", "pw", "live", "rtsp://u:pw@127.0.0.1:8554/live"},
};

class StreamerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(StreamerUrl, BuiltFromTheSettings) {
  const UrlCase& c = GetParam();
  Api();
  std::shared_ptr<CStreamer> s = CStreamer::Create(c.protocol, "Url");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SelectEncoder(ENCODER_AAC));
  StreamSettings settings = LoopbackSettings(static_cast<uint16_t>(c.port));
  settings.host = c.host;
  settings.user = c.user;
  settings.password = c.password;
  settings.mount = c.mount;
  ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
  EXPECT_EQ(s->State(), STATE_PREPARED);
  EXPECT_EQ(static_cast<CStreamer_mux&>(*s).outputUrl, c.url);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamerUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

using Options = std::map<std::string, std::string>;

struct OptionCase {
  const char* name;
  int protocol;
  const char* localAddress;
  const char* caFile;
  bool tlsVerify;
  Options io;
  Options muxer;
};

const char* const kFlashVersion = "FME/2.5 (compatible; FMSc 1.0)";

const OptionCase kOptionCases[] = {
    {"Rtmp",
     PROTOCOL_RTMP,
     "",
     "",
     true,
     {{"rtmp_live", "live"}, {"rtmp_flashver", kFlashVersion}},
     {{"flvflags", "+no_duration_filesize"}}},
    {"RtmpLocalAddress",
     PROTOCOL_RTMPE,
     "127.0.0.1",
     "",
     true,
     {{"localaddr", "127.0.0.1"}, {"rtmp_live", "live"}, {"rtmp_flashver", kFlashVersion}},
     {{"flvflags", "+no_duration_filesize"}}},
    {"RtmpsVerifies",
     PROTOCOL_RTMPS,
     "",
     "/etc/ca.pem",
     true,
     {{"ca_file", "/etc/ca.pem"},
      {"tls_verify", "1"},
      {"rtmp_live", "live"},
      {"rtmp_flashver", kFlashVersion}},
     {{"flvflags", "+no_duration_filesize"}}},
    {"RtmptsWithoutVerify",
     PROTOCOL_RTMPTS,
     "",
     "",
     false,
     {{"tls_verify", "0"}, {"rtmp_live", "live"}, {"rtmp_flashver", kFlashVersion}},
     {{"flvflags", "+no_duration_filesize"}}},
    {"RtmptHasNoTls",
     PROTOCOL_RTMPT,
     "",
     "/etc/ca.pem",
     true,
     {{"rtmp_live", "live"}, {"rtmp_flashver", kFlashVersion}},
     {{"flvflags", "+no_duration_filesize"}}},
    {"Rtsp", PROTOCOL_RTSP, "", "", true, {}, {{"rtsp_transport", "udp"}}},
    {"RtspLocalAddress",
     PROTOCOL_RTSP,
     "127.0.0.1",
     "",
     true,
     {{"localaddr", "127.0.0.1"}},
     {{"rtsp_transport", "udp"}}},
};

class StreamerOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(StreamerOptions, LeftForTheConnect) {
  const OptionCase& c = GetParam();
  Api();
  std::shared_ptr<CStreamer> s = CStreamer::Create(c.protocol, "Opts");
  ASSERT_TRUE(s->SelectEncoder(ENCODER_MP3));
  StreamSettings settings = LoopbackSettings(0, RATE_44K1);
  settings.mount = "app/stream";
  settings.localAddress = c.localAddress;
  settings.caFile = c.caFile;
  settings.tlsVerify = c.tlsVerify;
  ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
  auto& mux = static_cast<CStreamer_mux&>(*s);
  EXPECT_EQ(Entries(mux.ioOptions), c.io);
  EXPECT_EQ(Entries(mux.muxerOptions), c.muxer);
  EXPECT_EQ(Entries(mux.urlOptions), Options{});
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamerOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// FLV signals MP3 only at 11025, 22050 and 44100 Hz; AAC keeps every rate.
TEST(RtmpSampleRates, Mp3LimitedToTheFlvRates) {
  CStreamer_rtmp s(PROTOCOL_RTMP, "Rates");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  const int64_t inherited = s.CStreamer::GetSampleRateMask(2, 128000);
  ASSERT_TRUE((inherited >> RATE_44K1) & 1);
  ASSERT_TRUE((inherited >> RATE_48K) & 1);
  EXPECT_EQ(s.GetSampleRateMask(2, 128000), inherited & 0x124);
  EXPECT_EQ(s.GetBestSampleRate(2, 128000), 44100);

  ASSERT_TRUE(s.SelectEncoder(ENCODER_AAC));
  EXPECT_EQ(s.GetSampleRateMask(2, 128000), s.CStreamer::GetSampleRateMask(2, 128000));
}

TEST(RtmpAlbumArt, AcceptedAndIgnored) {
  CStreamer_rtmp s(PROTOCOL_RTMP, "Art");
  EXPECT_TRUE(s.SetAlbumArt("/no/such/file.jpg"));
  EXPECT_TRUE(s.SetAlbumArt(""));
}

struct MetadataCase {
  const char* name;
  const char* document;
  Options pending;
};

const MetadataCase kRtmpMetadataCases[] = {
    {"GroupWins",
     "<metadata><title>Outer</title><album>A</album>"
     "<_rtmp><title>Song</title><artist>Band</artist><empty/></_rtmp></metadata>",
     {{"title", "Song"}, {"artist", "Band"}}},
    {"RootChildrenWithoutAdbreak",
     "<metadata><title>Song</title><artist>Band</artist><adbreak>30</adbreak>"
     "<_id3><TIT2>x</TIT2></_id3></metadata>",
     {{"title", "Song"}, {"artist", "Band"}}},
    {"CompactSongBecomesTheTitle",
     "<metadata><compact_song>Band - Song</compact_song></metadata>",
     {{"compact_song", "Band - Song"}, {"title", "Band - Song"}}},
    {"GroupWithoutTitleTakesTheCompactSong",
     "<metadata><compact_song>Band - "
     "Song</compact_song><_rtmp><artist>Band</artist><title/></_rtmp></metadata>",
     {{"artist", "Band"}, {"title", "Band - Song"}}},
    {"OtherRootHasNoEntries",
     "<song><compact_song>Band - Song</compact_song></song>",
     {{"title", "Band - Song"}}},
    {"EmptyDocument", "", {{"title", ""}}},
};

class RtmpMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(RtmpMetadata, PendingSetAndEvent) {
  const MetadataCase& c = GetParam();
  CStreamer_rtmp s(PROTOCOL_RTMP, "Meta");
  s.pendingMetadata.Set("stale", "1");
  ASSERT_TRUE(UpdateMetadata(s, c.document));
  EXPECT_EQ(Entries(s.pendingMetadata), c.pending);
  EXPECT_EQ(s.pendingEvents, AVFMT_EVENT_FLAG_METADATA_UPDATED);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtmpMetadata, ::testing::ValuesIn(kRtmpMetadataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The FLV muxer can write a metadata tag only while it fits its I/O buffer
// (32768 bytes); a larger one went out with a size of 0 and stopped the
// stream. Values are cut at 1023 bytes on a character boundary, names above
// 256 bytes and entries past 16384 bytes in all are left out, each with a line.
TEST(RtmpMetadataBounds, LongTextsCutAndEntriesLeftOut) {
  const std::string x1023(1023, 'x');
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // é
  const std::string longName(300, 'n');
  std::string many = "<metadata>";
  Options manyKept;
  std::vector<std::string> manyLines;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    many += "<" + key + ">" + std::string(1000, 'v') + "</" + key + ">";
    if (i < 16)
      manyKept[key] = std::string(1000, 'v');
    else
      manyLines.push_back("Meta [rtmp]: metadata entry " + key +
                          " left out: stream metadata holds at most 16384 bytes, names 256");
  }
  many += "</metadata>";
  manyKept["title"] = "";
  struct Case {
    const char* name;
    std::string document;
    Options pending;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"TitleAndCompactSongOf17000",
       "<metadata><title>" + std::string(17000, 'x') + "</title><compact_song>" + std::string(17000, 'x') +
           "</compact_song></metadata>",
       {{"title", x1023}, {"compact_song", x1023}},
       {"Meta [rtmp]: metadata text title cut from 17000 to 1023 bytes",
        "Meta [rtmp]: metadata text compact_song cut from 17000 to 1023 bytes"}},
      {"CutOnACharacter",
       "<metadata><title>a" + accents + "</title></metadata>",
       {{"title", "a" + accents.substr(0, 1022)}},
       {"Meta [rtmp]: metadata text title cut from 1201 to 1023 bytes"}},
      {"LongNameLeftOut",
       "<metadata><title>T</title><" + longName + ">v</" + longName + "></metadata>",
       {{"title", "T"}},
       {"Meta [rtmp]: metadata entry " + std::string(64, 'n') +
        " left out: stream metadata holds at most 16384 bytes, names 256"}},
      {"TotalBounded", many, manyKept, manyLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(3);
    CStreamer_rtmp s(PROTOCOL_RTMP, "Meta");
    ASSERT_TRUE(UpdateMetadata(s, c.document.c_str()));
    EXPECT_EQ(Entries(s.pendingMetadata), c.pending);
    std::vector<std::string> lines;
    for (const LogLineSeen& l : log.Lines()) lines.push_back(l.text);
    EXPECT_EQ(lines, c.lines);
  }
}

// RTSP keeps only the compact song as the title, sets no event, and says once
// per stream that nothing more is sent.
TEST(RtspMetadata, TitleFromTheCompactSongAndOneNotice) {
  LogCapture log(9);
  CStreamer_rtsp first(PROTOCOL_RTSP, "One");
  ASSERT_TRUE(first.SelectEncoder(ENCODER_MP3));
  ASSERT_TRUE(
      UpdateMetadata(first, "<metadata><title>T</title><compact_song>Band - Song</compact_song></metadata>"));
  EXPECT_EQ(Entries(first.pendingMetadata), (Options{{"title", "Band - Song"}}));
  ASSERT_TRUE(UpdateMetadata(first, "<metadata><title>T</title></metadata>"));
  EXPECT_EQ(Entries(first.pendingMetadata), (Options{{"title", ""}}));
  EXPECT_EQ(first.pendingEvents, 0);

  CStreamer_rtsp second(PROTOCOL_RTSP, "Two");
  ASSERT_TRUE(second.SelectEncoder(ENCODER_MP3));
  ASSERT_TRUE(UpdateMetadata(second, "<metadata/>"));

  std::vector<std::string> notices;
  for (const LogLineSeen& l : log.Lines())
    if (l.text.find("Metadata not implemented") != std::string::npos) {
      EXPECT_EQ(l.level, 3);
      notices.push_back(l.text);
    }
  EXPECT_EQ(notices, (std::vector<std::string>{"One [rtsp mp3]: Metadata not implemented for rtsp",
                                               "Two [rtsp mp3]: Metadata not implemented for rtsp"}));
}

}  // namespace
