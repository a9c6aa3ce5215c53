// The HLS streamer's tables and its output set-up: the playlist URL, the
// folder and clean-up pattern, the muxer options, and what set-up refuses.
#include <gtest/gtest.h>

#include <locale>
#include <memory>
#include <string>

#include "api/Settings.h"
#include "hls/StreamerHls.h"
#include "storage/StoreFtp.h"
#include "storage/StoreSftp.h"
#include "support/LogCapture.h"

namespace {

// The settings of a 44.1 kHz MP3 stream into a folder.
StreamSettings FolderSettings(const char* host, const char* mount) {
  // Defaults go in first and the named fields after them, so each field not set here keeps the
  // value that StreamSettings_SetDefaults gives it. A test changes one or two more fields and then
  // applies the result.
  StreamSettings s;
  StreamSettings_SetDefaults(&s);
  s.host = host;
  s.mount = mount;
  s.sampleRateIndex = RATE_44K1;
  s.bitrate = 128000;
  return s;
}

// Gives a stream that has its encoder and waits for ApplySettings. The encoder check is an EXPECT
// because gtest's ASSERT macros need a function returning void; a failure here is reported and the
// test goes on.
std::shared_ptr<CStreamer_hls> MakeStream(int kind, int subKind = -1, int encoder = ENCODER_MP3) {
  auto s = std::make_shared<CStreamer_hls>(kind, "radio");
  // The default of -1 leaves the sub-protocol as the constructor set it, which the tables below
  // use for "none chosen".
  if (subKind >= 0) s->subProtocolKind = subKind;
  EXPECT_TRUE(s->SelectEncoder(encoder)) << s->lastError;
  return s;
}

TEST(HlsSetup, ClassTables) {
  // One row per pair of kind and sub-protocol, with the answers wanted before any settings are
  // applied.
  struct Case {
    int kind;
    int subKind;
    uint64_t capabilities;
    uint16_t defaultPort;
    bool usesSubProtocol;
  };
  // For hls_sync the capabilities stay 0x1 whatever the sub-protocol, while the default port
  // follows it: 21 with FTP, 22 with SFTP, 0 with a folder or with none. The last row gives
  // hls_file an FTP sub-protocol and still wants port 0.
  const Case cases[] = {
      {PROTOCOL_HLS_FILE, -1, 0x3137, 0, false},
      {PROTOCOL_HLS_SFTP, -1, 0x7B37, 22, false},
      {PROTOCOL_HLS_FTP, -1, 0x3B37, 21, false},
      {PROTOCOL_HLS_SYNC, -1, 0x1, 0, true},
      {PROTOCOL_HLS_SYNC, PROTOCOL_HLS_FTP, 0x1, 21, true},
      {PROTOCOL_HLS_SYNC, PROTOCOL_HLS_SFTP, 0x1, 22, true},
      {PROTOCOL_HLS_SYNC, PROTOCOL_HLS_FILE, 0x1, 0, true},
      // The sub-protocol counts only for hls_sync.
      {PROTOCOL_HLS_FILE, PROTOCOL_HLS_FTP, 0x3137, 0, false},
  };
  for (const Case& c : cases) {
    auto s = MakeStream(c.kind, c.subKind);
    EXPECT_EQ(s->GetCapabilityFlags(), c.capabilities) << c.kind << "/" << c.subKind;
    EXPECT_EQ(s->GetDefaultPort(), c.defaultPort) << c.kind << "/" << c.subKind;
    EXPECT_EQ(s->UsesSubProtocol(), c.usesSubProtocol) << c.kind << "/" << c.subKind;
    // The encoder mask and the header answer are the same for each row, so they stand here and not
    // in the table.
    EXPECT_EQ(s->GetEncoderMask(), 15u);
    EXPECT_FALSE(s->WriteHeaderOnConnect());
  }
}

TEST(HlsSetup, OnlyMp3AndAacKindsAreTaken) {
  // Walks the encoder kinds as consecutive numbers. The expectation rests on their order: the
  // kinds taken come first, up to ENCODER_HEAACV2, so a kind inserted before that one would be
  // expected to be taken.
  for (int kind = ENCODER_MP3; kind <= ENCODER_SMPTE302M; ++kind) {
    // A new stream for each kind keeps the error text of one refusal from passing for the next.
    // MakeStream does not fit here, since it reports a refused encoder as a failure.
    CStreamer_hls s(PROTOCOL_HLS_FILE, "radio");
    const bool taken = kind <= ENCODER_HEAACV2;
    EXPECT_EQ(s.SelectEncoder(kind), taken) << kind;
    if (!taken) {
      EXPECT_EQ(s.lastError, "Encoder not supported with this protocol") << kind;
    }
  }
}

TEST(HlsSetup, PlaylistUrlFolderAndCleanPattern) {
  // 305 characters in all: the five of "/var/" and 300 more.
  const std::string longFolder = "/var/" + std::string(300, 'h');
  struct Case {
    const char* what;
    int kind;
    std::string host;
    const char* mount;
    std::string name;  // the file name part of the playlist URL
    std::string directory;
  };
  // Just a forward slash at the end counts as the folder's own. "/var/hls" and "/var/hls/" both
  // give "/var/hls/", but a folder ending in a backslash still gets a slash after it.
  const Case cases[] = {
      {"absolute folder", PROTOCOL_HLS_FILE, "/var/hls", "radio", "/var/hls/radio.m3u8", "/var/hls/"},
      {"folder with its slash", PROTOCOL_HLS_FILE, "/var/hls/", "radio", "/var/hls/radio.m3u8", "/var/hls/"},
      {"a trailing backslash does not count", PROTOCOL_HLS_FILE, "C:\\streams\\hls\\", "radio",
       "C:\\streams\\hls\\/radio.m3u8", "C:\\streams\\hls\\/"},
      {"relative folder", PROTOCOL_HLS_FILE, "hls", "radio", "hls/radio.m3u8", "hls/"},
      {"white space is kept", PROTOCOL_HLS_FILE, "/var/my hls", "my radio", "/var/my hls/my radio.m3u8",
       "/var/my hls/"},
      {"a folder beyond 260 characters", PROTOCOL_HLS_FILE, longFolder, "radio", longFolder + "/radio.m3u8",
       longFolder + "/"},
      {"hls_sync without a network sub-protocol", PROTOCOL_HLS_SYNC, "/var/hls", "radio",
       "/var/hls/radio.m3u8", "/var/hls/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = MakeStream(c.kind);
    StreamSettings settings = FolderSettings(c.host.c_str(), c.mount);
    // A port that means nothing for a folder. It is set so that the zeros checked at the end of
    // the loop show that set-up dropped it; with port 0 here they would prove nothing.
    settings.port = 8000;
    ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
    EXPECT_EQ(s->State(), STATE_PREPARED);
    ASSERT_TRUE(s->backend);
    EXPECT_TRUE(s->backend->UsesForwardSlash());
    EXPECT_EQ(s->muxerName, "hls");
    EXPECT_EQ(s->outputUrl, "txqueue://" + std::to_string(s->backend->Id()) + "/" + c.name);
    EXPECT_EQ(s->directory, c.directory);
    // Eight and six question marks match the date and time of a segment name, as in
    // "radio-20240101-120000.ts"; a stream named "radio-hd" in the same folder does not fit the
    // pattern. The literal is in two pieces because two question marks followed by a dash form a
    // trigraph, which becomes a tilde where trigraphs are enabled.
    EXPECT_EQ(s->cleanPattern, c.directory + c.mount +
                                   "-????????"
                                   "-??????.ts");
    EXPECT_EQ(s->port, 0);
    EXPECT_EQ(s->portGiven, 0);
  }
}

// The server part of the host goes to the SFTP back-end, the rest is the
// folder relative to the login folder; no folder is the server's root.
TEST(HlsSetup, SftpBackEnd) {
  // A port of 0 in the settings asks for the default, and effectivePort is what the back-end must
  // end up with.
  struct Case {
    const char* what;
    int kind;
    int subKind;
    const char* host;
    int port;
    const char* server;
    const char* directory;
    int effectivePort;
  };
  // The first slash ends the server name and is dropped. "server/upload/hls" leaves the relative
  // "upload/hls/", whereas "server//var/hls" leaves "/var/hls/", which is absolute.
  const Case cases[] = {
      {"server and folder", PROTOCOL_HLS_SFTP, -1, "server/upload/hls", 0, "server", "upload/hls/", 22},
      {"an absolute folder", PROTOCOL_HLS_SFTP, -1, "server//var/hls", 0, "server", "/var/hls/", 22},
      {"no folder", PROTOCOL_HLS_SFTP, -1, "server", 2222, "server", "/", 2222},
      {"hls_sync over sftp", PROTOCOL_HLS_SYNC, PROTOCOL_HLS_SFTP, "server/hls/", 0, "server", "hls/", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = MakeStream(c.kind, c.subKind);
    StreamSettings settings = FolderSettings(c.host, "radio");
    settings.port = c.port;
    // Each value differs from the others, so two fields swapped on the way to the back-end would
    // show.
    settings.user = "uploader";
    settings.password = "secret";
    settings.localAddress = "127.0.0.2";
    settings.sftpKeyText = "key text";
    settings.sftpKeyFile = "/keys/id";
    settings.sftpServerKey = "aa:bb";
    ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
    ASSERT_TRUE(s->backend);
    // Must stop the test on a mismatch: the static_cast after it is undefined for a back-end of
    // another class.
    ASSERT_EQ(s->backend->protocolName, "SFTP");
    const auto& b = static_cast<const CStoreSftp&>(*s->backend);
    EXPECT_EQ(b.host, c.server);
    EXPECT_EQ(b.port, c.effectivePort);
    EXPECT_EQ(b.user, "uploader");
    EXPECT_EQ(b.password, "secret");
    EXPECT_EQ(b.localAddress, "127.0.0.2");
    EXPECT_EQ(b.privateKeyText, "key text");
    EXPECT_EQ(b.privateKeyFile, "/keys/id");
    EXPECT_EQ(b.expectedServerKey, "aa:bb");
    EXPECT_EQ(b.logName, s->logPrefix);
    EXPECT_EQ(s->server, c.server);
    EXPECT_EQ(s->directory, c.directory);
    // The slash after the id is a separator and not part of the folder. A relative folder gives
    // "/upload/hls/radio.m3u8" after the id, and the server's root gives "//radio.m3u8".
    EXPECT_EQ(s->outputUrl, "txqueue://" + std::to_string(b.Id()) + "/" + c.directory + "radio.m3u8");
    // Nothing seen before a connect.
    EXPECT_EQ(s->GetServerKey(), "");
  }
}

// Only an SFTP back-end has a server key to tell.
TEST(HlsSetup, ServerKeyOnlyFromAnSftpBackEnd) {
  auto s = MakeStream(PROTOCOL_HLS_SFTP);
  StreamSettings settings = FolderSettings("server", "radio");
  ASSERT_TRUE(ApplySettings(*s, &settings));
  ASSERT_EQ(s->backend->protocolName, "SFTP");
  // Puts a key straight into the back-end, as if a connect had seen one, so the test needs no
  // server.
  static_cast<CStoreSftp&>(*s->backend).serverKeyText = "aa:bb";
  EXPECT_EQ(s->GetServerKey(), "aa:bb");
  auto file = MakeStream(PROTOCOL_HLS_FILE);
  // Replaces the whole structure, so nothing of the SFTP settings carries over to the folder
  // stream.
  settings = FolderSettings("/var/hls", "radio");
  ASSERT_TRUE(ApplySettings(*file, &settings));
  EXPECT_EQ(file->backend->protocolName, "FILE");
  EXPECT_EQ(file->GetServerKey(), "");
}

// "server/dir": the server and a folder relative to the login directory; the
// FTP port unless the settings give one.
TEST(HlsSetup, FtpServerFolderAndPort) {
  // Here givenPort is what the settings carry, 0 for none, and port is the result wanted in both
  // the streamer and its back-end.
  struct Case {
    const char* what;
    int kind;
    int subKind;
    const char* host;
    uint16_t givenPort;
    std::string server;
    std::string directory;
    uint16_t port;
  };
  const Case cases[] = {
      {"folder under the login directory", PROTOCOL_HLS_FTP, -1, "ftp.example/upload/hls", 0, "ftp.example",
       "upload/hls/", 21},
      {"no folder: the server's root", PROTOCOL_HLS_FTP, -1, "ftp.example", 2121, "ftp.example", "/", 2121},
      {"folder with its slash", PROTOCOL_HLS_FTP, -1, "ftp.example/hls/", 0, "ftp.example", "hls/", 21},
      {"hls_sync over ftp", PROTOCOL_HLS_SYNC, PROTOCOL_HLS_FTP, "10.0.0.1/hls", 0, "10.0.0.1", "hls/", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = MakeStream(c.kind, c.subKind);
    StreamSettings settings = FolderSettings(c.host, "radio");
    settings.port = c.givenPort;
    settings.user = "up";
    settings.password = "secret";
    settings.localAddress = "127.0.0.2";
    ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
    ASSERT_TRUE(s->backend);
    // Server and port are kept twice, in the streamer and in the back-end. Both copies are
    // checked, because the connection would use the back-end's.
    EXPECT_EQ(s->server, c.server);
    EXPECT_EQ(s->directory, c.directory);
    EXPECT_EQ(s->outputUrl,
              "txqueue://" + std::to_string(s->backend->Id()) + "/" + c.directory + "radio.m3u8");
    EXPECT_EQ(s->port, c.port);
    // The streamer made an FTP back-end for this kind.
    ASSERT_EQ(s->backend->protocolName, "FTP");
    const auto* ftp = static_cast<const CStoreFtp*>(s->backend.get());
    EXPECT_EQ(ftp->scheme, "ftp");
    EXPECT_EQ(ftp->host, c.server);
    EXPECT_EQ(ftp->port, c.port);
    EXPECT_EQ(ftp->user, "up");
    EXPECT_EQ(ftp->password, "secret");
    // The local address of the settings arrives under another name in the FTP back-end.
    EXPECT_EQ(ftp->interfaceName, "127.0.0.2");
  }
}

// Decimal comma, as some hosts' locales have it.
struct CommaDecimal : std::numpunct<char> {
  // The other members of the facet keep the classic behaviour, so the decimal point is the one
  // thing that changes.
  char do_decimal_point() const override { return ','; }
};

TEST(HlsSetup, MuxerOptions) {
  // Seconds are written with at most three decimals, cut and not rounded, and without trailing
  // zeros. The delay is twice that cut time in microseconds: 1.3337 becomes "1.333" and then 2 x
  // 1333000 = 2666000, where the uncut value would give 2667400.
  struct Case {
    double seconds;
    int listSize;
    const char* hlsTime;
    const char* maxDelay;
  };
  const Case cases[] = {
      {6.4, 5, "6.4", "12800000"},     {1.0, 3, "1", "2000000"},    {2.5, 10, "2.5", "5000000"},
      {1.3337, 0, "1.333", "2666000"}, {10.0, 5, "10", "20000000"},
  };
  // The new locale owns the facet and deletes it. C++ streams made from here on use the comma by
  // default, so a number formatted without an explicit locale would come out as "6,4" and fail the
  // comparison.
  const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  for (const Case& c : cases) {
    auto s = MakeStream(PROTOCOL_HLS_FILE);
    StreamSettings settings = FolderSettings("/var/hls", "radio");
    settings.segmentDuration = c.seconds;
    settings.listSize = c.listSize;
    ASSERT_TRUE(ApplySettings(*s, &settings)) << s->lastError;
    const AvDict& o = s->muxerOptions;
    // The base name becomes part of a strftime pattern, which is why RefusedSettings wants a
    // percent sign in it turned down: "radio%d" would come out with the day of the month.
    EXPECT_STREQ(o.Get("hls_segment_filename"), "radio-%Y%m%d-%H%M%S.ts");
    EXPECT_STREQ(
        o.Get("hls_flags"),
        "+delete_segments+discont_start+hls_delete_after+hls_wait_start+temp_file+stream_clock_names");
    EXPECT_STREQ(o.Get("strftime"), "1");
    EXPECT_STREQ(o.Get("hls_segment_type"), "mpegts");
    EXPECT_EQ(std::string(o.Get("hls_list_size")), std::to_string(c.listSize));
    EXPECT_STREQ(o.Get("hls_time"), c.hlsTime) << c.seconds;
    EXPECT_STREQ(o.Get("max_delay"), c.maxDelay) << c.seconds;
    // Three MP3 frames of 1152 samples at 44.1 kHz: the most under 100 ms.
    EXPECT_STREQ(o.Get("hls_segment_options"), "pcr_period=78");
    // The checks above name eight options, so one more added by set-up fails here until it gets a
    // check of its own.
    EXPECT_EQ(o.Count(), 8);
  }
  // The global locale belongs to the whole process, so the earlier one goes back for the tests
  // that run after this.
  std::locale::global(before);
}

TEST(HlsSetup, RefusedSettings) {
  // 4085 characters. With a slash and a 24-character segment name such as
  // "radio-20240101-120000.ts" the path comes to 4110, while the 305-character folder of the URL
  // test is accepted.
  const std::string longFolder = "/var/" + std::string(4080, 'h');
  struct Case {
    const char* what;
    int kind;
    int subKind;
    std::string host;
    const char* mount;
    const char* status;
    // Rows that leave this out get a valid duration, so their refusal can come just from what the
    // row is about.
    double segmentSeconds = 6.4;
  };
  // The limit is exactly one second: MuxerOptions has 1.0 accepted, and 0.9999 below must not be
  // rounded up to it.
  const char* const tooShort = "HLS segment duration below 1 second: segment names carry whole seconds";
  // Each row breaks one rule and names the text for it. Wildcards matter because folder and base
  // name go unchanged into the clean-up pattern, where "radio*" would also match the segments of
  // "radio-hd".
  const Case cases[] = {
      {"an empty folder would be the root", PROTOCOL_HLS_FILE, -1, "", "radio", "HLS folder is empty"},
      {"hls_sync into an empty folder", PROTOCOL_HLS_SYNC, -1, "", "radio", "HLS folder is empty"},
      {"'*' in the folder", PROTOCOL_HLS_FILE, -1, "/var/*", "radio", "wildcard char not allowed in URL"},
      {"'?' in the folder", PROTOCOL_HLS_FILE, -1, "/var/h?s", "radio", "wildcard char not allowed in URL"},
      {"'%' in the folder", PROTOCOL_HLS_FILE, -1, "/var/%Y", "radio", "wildcard char not allowed in URL"},
      {"'*' in the base name", PROTOCOL_HLS_FILE, -1, "/var/hls", "radio*",
       "wildcard char not allowed in URL"},
      {"'?' in the base name", PROTOCOL_HLS_FILE, -1, "/var/hls", "radio?",
       "wildcard char not allowed in URL"},
      {"'%' in the base name", PROTOCOL_HLS_FILE, -1, "/var/hls", "radio%d",
       "wildcard char not allowed in URL"},
      {"an empty base name", PROTOCOL_HLS_FILE, -1, "/var/hls", "", "HLS base name is empty"},
      {"a base name with a folder", PROTOCOL_HLS_FILE, -1, "/var/hls", "live/radio",
       "HLS base name must not contain a path separator"},
      {"a base name with a backslash", PROTOCOL_HLS_FILE, -1, "/var/hls", "live\\radio",
       "HLS base name must not contain a path separator"},
      {"names the muxer would cut short", PROTOCOL_HLS_FILE, -1, longFolder, "radio",
       "HLS folder and base name too long"},
      {"'*' in an FTP folder", PROTOCOL_HLS_FTP, -1, "server/up*", "radio",
       "wildcard char not allowed in URL"},
      {"'*' in an FTP base name", PROTOCOL_HLS_SYNC, PROTOCOL_HLS_FTP, "server/up", "radio*",
       "wildcard char not allowed in URL"},
      // Two segments would get the same name.
      {"half-second segments", PROTOCOL_HLS_FILE, -1, "/var/hls", "radio", tooShort, 0.5},
      {"just under a second", PROTOCOL_HLS_FTP, -1, "server/up", "radio", tooShort, 0.9999},
      {"no duration", PROTOCOL_HLS_SFTP, -1, "server/up", "radio", tooShort, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts before the stream is made, so the single line wanted below also rules out captured
    // lines from the constructor and the encoder choice.
    LogCapture log(2);
    auto s = MakeStream(c.kind, c.subKind);
    StreamSettings settings = FolderSettings(c.host.c_str(), c.mount);
    settings.segmentDuration = c.segmentSeconds;
    EXPECT_FALSE(ApplySettings(*s, &settings));
    // A refusal leaves the state that SelectEncoder reached, not STATE_PREPARED and not a failed
    // state.
    EXPECT_EQ(s->State(), STATE_ENCODER_SET);
    EXPECT_EQ(s->lastError, c.status);
    // Has to be an ASSERT, since the next two checks index the first line.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, 2);
    EXPECT_EQ(log.Lines()[0].text, s->logPrefix + " " + c.status);
  }
}

TEST(HlsSetup, GlobalHeaderOnlyForMp3) {
  struct Case {
    int encoder;
    int rateIndex;
    bool globalHeader;
  };
  const Case cases[] = {{ENCODER_MP3, RATE_44K1, true},
                        {ENCODER_AAC, RATE_48K, false},
                        {ENCODER_HEAAC, RATE_48K, false},
                        {ENCODER_HEAACV2, RATE_48K, false}};
  for (const Case& c : cases) {
    auto s = MakeStream(PROTOCOL_HLS_FILE, -1, c.encoder);
    StreamSettings settings = FolderSettings("/var/hls", "radio");
    settings.sampleRateIndex = c.rateIndex;
    // HE-AAC v2 gets 48 kbit/s, AAC 128, and both MP3 and HE-AAC 64, so that each encoder accepts
    // its settings and the test reaches the flag.
    settings.bitrate = c.encoder == ENCODER_HEAACV2 ? 48000 : c.encoder == ENCODER_AAC ? 128000 : 64000;
    ASSERT_TRUE(ApplySettings(*s, &settings)) << c.encoder << ": " << s->lastError;
    ASSERT_TRUE(s->codecContext);
    // Tests the one bit, since the context may carry other flags as well.
    EXPECT_EQ((s->codecContext->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0, c.globalHeader) << c.encoder;
  }
}

// Each set-up makes a new back-end; the old one's URLs name nothing any more.
TEST(HlsSetup, EachSetupReplacesTheBackEnd) {
  auto s = MakeStream(PROTOCOL_HLS_FILE);
  StreamSettings settings = FolderSettings("/var/hls", "radio");
  ASSERT_TRUE(ApplySettings(*s, &settings));
  // Copied as a number before the second set-up, because the back-end it belongs to is replaced
  // there.
  const uint64_t first = s->backend->Id();
  // Applied again from the prepared state, with no close in between.
  ASSERT_TRUE(ApplySettings(*s, &settings));
  EXPECT_NE(s->backend->Id(), first);
  // A URL made from the old id must not reach the new back-end, so the lookup has to come back
  // empty for it.
  EXPECT_EQ(CStoreprotocol::FindLive(first), nullptr);
  EXPECT_EQ(CStoreprotocol::FindLive(s->backend->Id()), s->backend.get());
}

}  // namespace
