// The settings record: defaults byte by byte, the size gate, and what reaches the stream.
#include "api/Settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "api/StreamHandle.h"
#include "support/TestStreamer.h"
#include "ventrix.h"

namespace {

// Copies the field out with memcpy, so a double or an int can be read at a raw byte offset without
// alignment or aliasing trouble. Nothing checks the bounds: offset plus sizeof(T) must stay within
// the record.
template <class T>
T At(const StreamSettings& s, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&s) + offset, sizeof value);
  return value;
}

// Pins the binary layout as well as the values: fields are read by offset, not by name, so moving
// or resizing one in StreamSettings fails here even if the code still compiles.
TEST(Settings, DefaultsAtTheirOffsets) {
  StreamSettings s;
  // The 0xAB fill makes a byte that GetDefaultSettings leaves unwritten show up as non-zero in the
  // loop below, padding between fields included.
  std::memset(&s, 0xAB, sizeof s);
  TALVEX_Ventrix_Init()->GetDefaultSettings(&s);
  // The record states its own size first. 304 is 0x130, stored little-endian as 0x30 0x01, which
  // is why both offsets 0 and 1 are in the set below.
  EXPECT_EQ(At<uint32_t>(s, 0), 304u);
  EXPECT_EQ(At<int32_t>(s, 60), 128);
  EXPECT_EQ(At<int32_t>(s, 68), 1);
  EXPECT_EQ(At<uint8_t>(s, 72), 1);
  EXPECT_EQ(At<uint8_t>(s, 73), 1);
  EXPECT_EQ(At<uint8_t>(s, 80), 1);
  // A double's eight bytes are all listed in the set below, though a value such as 2.0 fills only
  // some of them. The integers after the size fit in one byte, so only their lowest offset is
  // listed and their upper bytes must be zero.
  EXPECT_EQ(At<double>(s, 128), 6.4);
  EXPECT_EQ(At<int32_t>(s, 136), 5);
  EXPECT_EQ(At<int32_t>(s, 148), 64);
  EXPECT_EQ(At<int32_t>(s, 160), 4);
  EXPECT_EQ(At<int32_t>(s, 164), 4);
  EXPECT_EQ(At<uint8_t>(s, 168), 1);
  EXPECT_EQ(At<double>(s, 176), 0.5);
  EXPECT_EQ(At<double>(s, 184), 1.0);
  EXPECT_EQ(At<uint32_t>(s, 192), 10u);
  EXPECT_EQ(At<double>(s, 200), 2.0);
  EXPECT_EQ(At<uint8_t>(s, 240), 1);
  // Every other byte is zero.
  const std::set<size_t> set = {0, 1, 60, 68, 72, 73, 80, 128, 129, 130, 131, 132, 133, 134, 135, 136, 148,
                                160, 164, 168, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187,
                                188, 189, 190, 191, 192, 200, 201, 202, 203, 204, 205, 206, 207, 240};
  auto bytes = reinterpret_cast<const uint8_t*>(&s);
  for (size_t i = 0; i < sizeof s; ++i)
    if (!set.count(i)) {
      EXPECT_EQ(bytes[i], 0) << "offset " << i;
    }
}

// Runs ApplySettings through the module's function table on a handle that holds a TestStreamer.
// The tests change single fields of a default record, call Apply and read back what the streamer
// stored or was asked to prepare.
class ApplySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streamer = std::make_shared<TestStreamer>(PROTOCOL_UDP, "s");
    // No encoder is selected in this fixture, so odd bitrates and rates can be passed down and
    // inspected. The ApplySettingsEncoder tests cover the checks that depend on an encoder.
    streamer->openEncoder = false;
    // Fixture and handle share ownership of the streamer, so a test can look into it after Apply,
    // or put another one in the handle.
    handle.streamer = streamer;
    api->GetDefaultSettings(&settings);
  }
  bool Apply() { return api->ApplySettings(&handle, &settings); }

  const ModuleApi* api = TALVEX_Ventrix_Init();
  std::shared_ptr<TestStreamer> streamer;
  StreamHandle handle;
  StreamSettings settings{};
};

// A size below the four bytes of the size field itself is refused before anything is prepared.
// From 4 up the record is accepted, but the agent counts only when the size covers it: 4 leaves
// the default title, 304 takes "Agent/1".
TEST_F(ApplySettingsTest, SizeGate) {
  settings.size = 3;
  EXPECT_FALSE(Apply());
  EXPECT_EQ(streamer->prepareCalls, 0);
  settings.size = 4;
  settings.agent = "Agent/1";
  // Set together with the agent to show the difference: this field is taken even at size 4.
  settings.localAddress = "127.0.0.2";
  EXPECT_TRUE(Apply());
  EXPECT_EQ(streamer->localAddress, "127.0.0.2");
  EXPECT_EQ(streamer->agentTitle, "TALVEX Relay.WQ");
  settings.size = 304;
  EXPECT_TRUE(Apply());
  EXPECT_EQ(streamer->agentTitle, "Agent/1");
  // An empty agent brings the default title back; it does not keep "Agent/1" from the previous
  // call.
  settings.agent = "";
  EXPECT_TRUE(Apply());
  EXPECT_EQ(streamer->agentTitle, "TALVEX Relay.WQ");
}

// Gives the fields values unlike one another, so that two swapped assignments would show. Some
// arrive in the parameters of the prepare call, the others in the streamer's own members.
TEST_F(ApplySettingsTest, ValuesReachTheStream) {
  settings.host = "example.test";
  settings.port = 8001;
  settings.mount = "/live";
  settings.user = "u";
  settings.password = "p";
  settings.bitrate = 96000;
  settings.sampleRateIndex = RATE_44K1;
  settings.cutoff = 15000;
  settings.name = "n";
  settings.isPublic = 1;
  settings.segmentDuration = 2.5;
  settings.listSize = 7;
  settings.rtpPayloadType = 0x61;
  settings.payloadSize = 1316;
  settings.ttl = 0x20;
  settings.fecKind = FEC_KIND_PROMPEG;
  settings.fecLevel = FEC_LEVEL_2D;
  settings.fecRows = 5;
  settings.fecColumns = 6;
  settings.pesDataAlign = 0;
  settings.patPeriod = 0.1;
  settings.pcrPeriod = 20;
  settings.muxRate = 1000000;
  settings.maxDelay = 0.7;
  settings.serviceType = "0x03";
  settings.tlsVerify = 0;
  settings.caFile = "/ca.pem";
  settings.frameMarker = 1;
  EXPECT_TRUE(Apply());
  // This is a reference to the streamer's record of the last prepare, not a copy, so these checks
  // belong before the next Apply.
  const PrepareParams& p = streamer->lastParams;
  EXPECT_EQ(p.host, "example.test");
  EXPECT_EQ(p.port, 8001);
  EXPECT_EQ(p.sampleRate, 44100);
  EXPECT_EQ(p.bitrate, 96000);
  // The test sets no channel mode; the 2 comes from the default record.
  EXPECT_EQ(p.channels, 2);
  EXPECT_EQ(p.isPublic, 1);
  EXPECT_EQ(streamer->mount, "/live");
  EXPECT_EQ(streamer->cutoff, 15000);
  EXPECT_EQ(streamer->segmentDurationMs, 2500);
  EXPECT_EQ(streamer->playlistLength, 7);
  EXPECT_EQ(streamer->rtpPayloadType, 0x61);
  EXPECT_EQ(streamer->payloadSize, 1316);
  EXPECT_EQ(streamer->ttl, 0x20);
  EXPECT_EQ(streamer->fecKind, FEC_KIND_PROMPEG);
  EXPECT_EQ(streamer->fecLevel, FEC_LEVEL_2D);
  EXPECT_EQ(streamer->fecRows, 5);
  EXPECT_EQ(streamer->fecColumns, 6);
  EXPECT_FALSE(streamer->pesDataAlign);
  // The record holds a double and the stream a float, so the comparison is made in single
  // precision: 0.1 and 0.1f are not equal as doubles.
  EXPECT_FLOAT_EQ(streamer->patPeriod, 0.1f);
  EXPECT_EQ(streamer->pcrPeriod, 20);
  EXPECT_EQ(streamer->muxRate, 1000000);
  EXPECT_FLOAT_EQ(streamer->maxDelay, 0.7f);
  EXPECT_EQ(streamer->serviceType, "0x03");
  EXPECT_FALSE(streamer->tlsVerify);
  EXPECT_EQ(streamer->caFile, "/ca.pem");
  EXPECT_TRUE(streamer->frameMarkerEnabled);
  // Configure took the class's default port for port 0.
  settings.port = 0;
  // Port 0 is inside the accepted range and means "use the default", so this succeeds and the 8001
  // of the first call is replaced.
  EXPECT_TRUE(Apply());
  EXPECT_EQ(streamer->port, 8000);
}

TEST_F(ApplySettingsTest, ChannelModesRatesAndDurations) {
  // Each row is mode, channels, joint flag. Only 0 gives one channel and only 2 sets the flag; 3
  // and -1 are not refused but end as plain stereo.
  const std::tuple<int, int, bool> modes[] = {{0, 1, false}, {1, 2, false}, {2, 2, true}, {3, 2, false}, {-1, 2, false}};
  for (auto [mode, channels, joint] : modes) {
    settings.channelMode = mode;
    Apply();
    EXPECT_EQ(streamer->lastParams.channels, channels) << mode;
    EXPECT_EQ(streamer->jointStereo, joint) << mode;
  }
  // An index without a rate is passed on as sample rate 0.
  settings.sampleRateIndex = 12;
  Apply();
  EXPECT_EQ(streamer->lastParams.sampleRate, 0);
  // Seconds become whole milliseconds with the fraction dropped: 0.0005 s is 0.5 ms and gives 0,
  // where rounding up would give 1.
  const std::pair<double, int> durations[] = {{6.4, 6400}, {0.0005, 0}, {1.0, 1000}};
  for (auto [seconds, ms] : durations) {
    settings.segmentDuration = seconds;
    Apply();
    EXPECT_EQ(streamer->segmentDurationMs, ms) << seconds;
  }
}

// Numbers that the stream keeps in narrower types are refused before anything is
// stored when they do not fit: NaN, -1 and 1e12 s of segment duration used to be
// converted with undefined behaviour, the MPEG-TS ones failed only at connect.
TEST_F(ApplySettingsTest, NumbersOutsideTheirRangeAreRefusedNamingTheField) {
  // The two constants must be constexpr: the lambdas below read them without a capture, and only a
  // lambda without captures converts to the plain function pointer in Case.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The limit is INT_MAX milliseconds. 2147483.647 s is exactly 2147483647 ms and passes,
  // 2147483.648 s is one too many; the text gives only the whole seconds.
  const char* segment = "segmentDuration must be from 0 to 2147483 seconds";
  // The bounds are where default number formatting turns to exponents: 0.0001 and 999999 are still
  // written as plain decimals, 1e-5 and 1e6 are not. Zero is accepted separately, below the lower
  // bound.
  const char* pat = "patPeriod must be 0 or from 0.0001 to 999999 seconds";
  const char* sdt = "sdtPeriod must be 0 or from 0.0001 to 999999 seconds";
  const char* pcr = "pcrPeriod must be from 0 to 2147483647 ms";
  const char* mux = "muxRate must be from 0 to 2147483647 bit/s";
  // The text rounds the limit down: 2147.4 is accepted and 2147.5 refused, on either side of
  // INT_MAX microseconds (2147.483647 s).
  const char* delay = "maxDelay must be from 0 to 2147 seconds";
  const char* port = "port must be from 0 to 65535";
  const char* payload = "payloadSize must be from 0 to 65535 bytes";
  const char* ttl = "ttl must be from 0 to 255";
  const char* type = "rtpPayloadType must be from 0 to 127";
  const char* rows = "fecRows must be from 0 to 255";
  const char* columns = "fecColumns must be from 0 to 255";
  struct Case {
    const char* status;  // null: accepted
    void (*set)(StreamSettings&);
  };
  const Case cases[] = {
      {segment, [](StreamSettings& s) { s.segmentDuration = kNaN; }},
      {segment, [](StreamSettings& s) { s.segmentDuration = -1; }},
      {segment, [](StreamSettings& s) { s.segmentDuration = 1e12; }},
      {segment, [](StreamSettings& s) { s.segmentDuration = 2147483.648; }},
      {nullptr, [](StreamSettings& s) { s.segmentDuration = 2147483.647; }},
      {pat, [](StreamSettings& s) { s.patPeriod = kNaN; }},
      {pat, [](StreamSettings& s) { s.patPeriod = -0.5; }},
      {pat, [](StreamSettings& s) { s.patPeriod = 1e300; }},  // beyond single precision
      {pat, [](StreamSettings& s) { s.patPeriod = 1e6; }},    // written 1e+06
      {pat, [](StreamSettings& s) { s.patPeriod = 1e-5; }},   // written 1e-05
      {nullptr, [](StreamSettings& s) { s.patPeriod = 0; }},
      {nullptr, [](StreamSettings& s) { s.patPeriod = 0.0001; }},
      {nullptr, [](StreamSettings& s) { s.patPeriod = 999999; }},
      {sdt, [](StreamSettings& s) { s.sdtPeriod = kInf; }},
      {pcr, [](StreamSettings& s) { s.pcrPeriod = 0x80000000u; }},
      {pcr, [](StreamSettings& s) { s.pcrPeriod = 0xFFFFFFFFu; }},
      {mux, [](StreamSettings& s) { s.muxRate = 0x80000000u; }},
      {nullptr, [](StreamSettings& s) { s.muxRate = INT_MAX; }},
      {delay, [](StreamSettings& s) { s.maxDelay = 2147.5; }},
      {delay, [](StreamSettings& s) { s.maxDelay = -1; }},
      {delay, [](StreamSettings& s) { s.maxDelay = kNaN; }},
      {delay, [](StreamSettings& s) { s.maxDelay = 1e40; }},
      {nullptr, [](StreamSettings& s) { s.maxDelay = 2147.4; }},
      // These were cut to their low 16 or 8 bits: 65536 + 8001 streamed to port 8001.
      {port, [](StreamSettings& s) { s.port = 65536 + 8001; }},
      {port, [](StreamSettings& s) { s.port = 65536; }},
      {port, [](StreamSettings& s) { s.port = -1; }},
      {nullptr, [](StreamSettings& s) { s.port = 65535; }},
      {payload, [](StreamSettings& s) { s.payloadSize = 0x10000 + 1316; }},
      {nullptr, [](StreamSettings& s) { s.payloadSize = 65535; }},
      {ttl, [](StreamSettings& s) { s.ttl = 0x120; }},
      {ttl, [](StreamSettings& s) { s.ttl = -1; }},
      {nullptr, [](StreamSettings& s) { s.ttl = 255; }},
      {type, [](StreamSettings& s) { s.rtpPayloadType = 300; }},
      {type, [](StreamSettings& s) { s.rtpPayloadType = 128; }},
      {nullptr, [](StreamSettings& s) { s.rtpPayloadType = 127; }},
      {rows, [](StreamSettings& s) { s.fecRows = 0x105; }},
      {columns, [](StreamSettings& s) { s.fecColumns = 256; }},
      {nullptr, [](StreamSettings& s) { s.fecColumns = 255; }},
  };
  for (const Case& c : cases) {
    // Starts each case from a fresh default record; otherwise the bad value of one case would make
    // the next one fail with the wrong text.
    api->GetDefaultSettings(&settings);
    // A marker unrelated to the field under test: 9 reaches playlistLength only if the record was
    // stored, so a check made halfway through storing would be noticed.
    settings.listSize = 9;
    c.set(settings);
    // The streamer is shared by all cases, so the text and the marker are reset here, and the
    // prepare count is compared with its value before the call.
    streamer->lastError.clear();
    streamer->playlistLength = 0;
    const int calls = streamer->prepareCalls;
    EXPECT_EQ(Apply(), c.status == nullptr) << (c.status ? c.status : "accepted");
    EXPECT_EQ(streamer->lastError, c.status ? c.status : "");
    // A refusal stores nothing and does not prepare.
    EXPECT_EQ(streamer->prepareCalls, calls + (c.status ? 0 : 1));
    EXPECT_EQ(streamer->playlistLength, c.status ? 0 : 9);
  }
  // The top of the int range survives the way through single precision.
  settings.pcrPeriod = INT_MAX;
  // The record still holds the last case, which was accepted, so only these two values are new.
  settings.muxRate = INT_MAX;
  EXPECT_TRUE(Apply());
  // INT_MAX as a float becomes 2147483648, which no longer fits an int, so an exact match here
  // shows that the top value is handled on its way back.
  EXPECT_EQ(streamer->pcrPeriod, INT_MAX);
  EXPECT_EQ(streamer->muxRate, INT_MAX);
}

// The failure text is planted by hand; a successful Apply must leave it empty, or a host would
// read an old error as the result of this call.
TEST_F(ApplySettingsTest, ASuccessClearsTheTextOfAnEarlierFailure) {
  streamer->lastError = "codec failed init";
  EXPECT_TRUE(Apply());
  EXPECT_EQ(streamer->lastError, "");
}

// The rate "auto" and the bitrate against the encoder's range, with the real encoders.
TEST(ApplySettingsEncoder, AutoRateAndBitrateRange) {
  // The range in the text depends on the rate as well as the encoder: MP3 reports 8000 to 64000 in
  // the automatic row but 32000 to 320000 at 48 kHz. In refused rows the rate is 0 and is not
  // compared.
  struct Case {
    const char* name;
    int kind;
    int rateIndex;
    int bitrate;
    int rate;            // when prepared
    const char* status;  // null: prepared
  };
  const Case cases[] = {
      // The default record (auto, 128 bit/s) used to fail with "sample rate converter failed init".
      {"DefaultRecordMp3", ENCODER_MP3, RATE_AUTO, 128, 0,
       "bitrate 128 is outside the encoder's range of 8000 to 64000 bit/s"},
      {"DefaultRecordOpus", ENCODER_OPUS, RATE_AUTO, 128, 0,
       "bitrate 128 is outside the encoder's range of 1000 to 512000 bit/s"},
      {"DefaultRecordFlacTakesNoBitrate", ENCODER_FLAC, RATE_AUTO, 128, 48000, nullptr},
      {"AutoMp3", ENCODER_MP3, RATE_AUTO, 128000, 44100, nullptr},
      {"AutoAacMono", ENCODER_AAC, RATE_AUTO, 20000, 16000, nullptr},
      {"AutoOpus", ENCODER_OPUS, RATE_AUTO, 64000, 48000, nullptr},
      {"BelowTheMinimumAtTheRate", ENCODER_AAC, RATE_48K, 64000, 0,
       "bitrate 64000 is outside the encoder's range of 96000 to 576000 bit/s"},
      {"AboveTheMaximum", ENCODER_HEAACV2, RATE_48K, 128000, 0,
       "bitrate 128000 is outside the encoder's range of 18000 to 64000 bit/s"},
      {"Mp3SevenBitsPerSecond", ENCODER_MP3, RATE_48K, 7, 0,
       "bitrate 7 is outside the encoder's range of 32000 to 320000 bit/s"},
      {"TheRangeEdgesAreTaken", ENCODER_AAC, RATE_48K, 96000, 48000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStreamer s(PROTOCOL_UDP, "auto");
    // The encoder comes first, since both the automatic rate and the bitrate range are taken from
    // it. It also sets the state that a refusal must leave unchanged.
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    StreamSettings settings;
    StreamSettings_SetDefaults(&settings);
    settings.sampleRateIndex = c.rateIndex;
    settings.bitrate = c.bitrate;
    // Only the automatic AAC row is mono; the AAC rows at 48 kHz stay stereo, which their expected
    // range of 96000 to 576000 belongs to.
    settings.channelMode =
        c.kind == ENCODER_AAC && c.rateIndex == RATE_AUTO ? CHANNELS_MONO : CHANNELS_STEREO;
    EXPECT_EQ(ApplySettings(s, &settings), c.status == nullptr) << s.lastError;
    EXPECT_EQ(s.lastError, c.status ? c.status : "");
    if (c.status) {
      EXPECT_EQ(s.prepareCalls, 0);
      // A refused bitrate leaves the stream where SelectEncoder put it, not in a failed state, and
      // prepare was never reached.
      EXPECT_EQ(s.State(), STATE_ENCODER_SET);
    } else {
      EXPECT_EQ(s.sampleRate, c.rate);
      EXPECT_EQ(s.State(), STATE_PREPARED);
    }
  }
}

// MPEG-1 Layer II takes a set of bitrates that depends on the channel mode;
// the encoder library used to print its own refusal to standard error, and
// the host saw only "codec failed init".
TEST(ApplySettingsEncoder, Mp2TakesTheBitratesOfItsChannelMode) {
  // The lists overlap without matching: 48000 and 80000 are mono only, 224000 and up stereo only.
  // Joint stereo shares the stereo list but is named separately in the message.
  const char* stereoList =
      ": 64000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000, 384000 bit/s";
  const char* monoList = ": 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000 bit/s";
  struct Case {
    int channelMode;
    int bitrate;
    std::string status;  // empty: prepared
  };
  const Case cases[] = {
      {CHANNELS_STEREO, 48000, std::string("bitrate 48000 is not one that mp2 takes in stereo") + stereoList},
      {CHANNELS_JOINT, 80000,
       std::string("bitrate 80000 is not one that mp2 takes in joint stereo") + stereoList},
      {CHANNELS_STEREO, 100000,
       std::string("bitrate 100000 is not one that mp2 takes in stereo") + stereoList},
      {CHANNELS_MONO, 224000, std::string("bitrate 224000 is not one that mp2 takes in mono") + monoList},
      {CHANNELS_MONO, 48000, ""},
      {CHANNELS_STEREO, 64000, ""},
      {CHANNELS_JOINT, 384000, ""},
      {CHANNELS_MONO, 192000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channelMode) + " " + std::to_string(c.bitrate));
    TestStreamer s(PROTOCOL_UDP, "mp2");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
    StreamSettings settings;
    StreamSettings_SetDefaults(&settings);
    settings.sampleRateIndex = RATE_48K;
    settings.channelMode = c.channelMode;
    settings.bitrate = c.bitrate;
    // The capture surrounds just the call under test. It has to be ended by GetCapturedStderr in
    // the same pass, because googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const bool applied = ApplySettings(s, &settings);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(applied, c.status.empty());
    EXPECT_EQ(s.lastError, c.status);
    EXPECT_EQ(s.State(), c.status.empty() ? STATE_PREPARED : STATE_ENCODER_SET);
  }
}

// A URL given as host failed only at connect ("Couldn't connect", "Invalid
// argument"); HLS kinds take a folder there and are left alone.
TEST_F(ApplySettingsTest, AUrlAsHostIsRefusedWhereTheHostIsANameOrAnAddress) {
  const char* refused = "host must be a name or an address, not a URL";
  struct Case {
    int protocol;
    const char* host;
    bool applied;
  };
  const Case cases[] = {
      {PROTOCOL_ICECAST2X, "http://127.0.0.1:8000/live", false},
      {PROTOCOL_UDP, "udp://127.0.0.1", false},
      {PROTOCOL_RTMP, "rtmp://127.0.0.1/app", false},
      {PROTOCOL_SRT, "srt://[::1]:9000", false},
      {PROTOCOL_RTMP, "127.0.0.1/app", true},
      {PROTOCOL_UDP, "::1", true},
      {PROTOCOL_HLS_FILE, "file:///var/hls", true},
      {PROTOCOL_HLS_FTP, "ftp://127.0.0.1/hls", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The protocol is given at construction, so each row needs its own streamer, which replaces
    // the fixture's in the handle and starts with a prepare count of 0.
    auto st = std::make_shared<TestStreamer>(c.protocol, "host");
    st->openEncoder = false;
    handle.streamer = st;
    settings.host = c.host;
    EXPECT_EQ(Apply(), c.applied);
    EXPECT_EQ(st->lastError, c.applied ? "" : refused);
    EXPECT_EQ(st->prepareCalls, c.applied ? 1 : 0);
  }
}

TEST_F(ApplySettingsTest, ParameterText) {
  // Entries split at ";" and then at their first "=": "b=2=3" gives b the value "2=3", "c" gets an
  // empty value, "=d" an empty name, and the second "a" replaces the first.
  settings.parameters = "a=1;b=2=3;c;=d;a=4";
  Apply();
  const std::map<std::string, std::string> expected = {{"a", "4"}, {"b", "2=3"}, {"c", ""}, {"", "d"}};
  EXPECT_EQ(streamer->params, expected);
  // The text is also kept as given, with the duplicate that the map has dropped.
  EXPECT_EQ(streamer->paramText, "a=1;b=2=3;c;=d;a=4");
  EXPECT_EQ(streamer->GetParam("b", "x"), "2=3");
  EXPECT_EQ(streamer->GetParam("z", "x"), "x");
  // A lone separator yields one entry with empty name and value, not an empty map.
  settings.parameters = ";";
  Apply();
  EXPECT_EQ(streamer->params, (std::map<std::string, std::string>{{"", ""}}));
  // A null pointer clears the entries left by the previous Apply instead of keeping them.
  settings.parameters = nullptr;
  Apply();
  EXPECT_TRUE(streamer->params.empty());
}

TEST_F(ApplySettingsTest, ParamIntNeverThrows) {
  // Covers the awkward forms: " -42x" skips the leading space and stops at the x, giving -42;
  // 99999999999 is capped at INT_MAX; "abc" has no digits and, like a missing name, returns the
  // caller's default.
  settings.parameters = "n= -42x;big=99999999999;word=abc;neg=-7";
  Apply();
  EXPECT_EQ(streamer->GetParamInt("n", 0), -42);
  EXPECT_EQ(streamer->GetParamInt("word", 5), 5);
  EXPECT_EQ(streamer->GetParamInt("big", 0), INT_MAX);
  EXPECT_EQ(streamer->GetParamInt("neg", 0), -7);
  EXPECT_EQ(streamer->GetParamInt("missing", 3), 3);
}

}  // namespace
