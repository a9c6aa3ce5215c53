// What the SRT streamer makes of the host's settings before anything is sent:
// URL with the stream id, pass phrase, payload size, multicast options,
// refusals, capability words and encoder masks.
#include <gtest/gtest.h>

#include <string>

#include "api/Settings.h"
#include "mux/StreamerSrt.h"
#include "support/ApiStream.h"
#include "support/LogCapture.h"

namespace {

// One row is one complete set-up with its expected outcome. The rows of kSetupCases are
// initialised by position, so a field added or moved here shifts the values of every row unless
// the table changes with it.
struct SetupCase {
  const char* name;
  int protocol;
  int kind;
  const char* host;
  // With 0 the set-up chooses the port itself: the rows that pass 0 and succeed expect 1935 in the
  // URL, while 9000 appears as given.
  int port;
  const char* mount;
  const char* password;
  int payloadSize;
  int ttl;
  const char* url;         // after a successful set-up; null after a refusal
  const char* payloadOpt;  // I/O option "payload_size", null for none
  // Must not be null, because the test reads its first character: an empty string marks a row that
  // has to succeed, any text marks a refusal.
  const char* status;      // after a refusal
  // Compared with whole log lines, not searched for inside them; null skips the check, and
  // logLevel then goes unused.
  const char* log;         // a line the set-up logs
  int logLevel;
};

// The table below keeps c_str() pointers into these strings. They must stay defined above it, as
// objects in one source file are initialised in order, and must stay unchanged so that the
// pointers remain valid.
const std::string kPhrase80(80, 'p');
const std::string kPhrase81(81, 'p');
const std::string kId512(512, 'i');
// One byte over the longest id accepted, paired with kId512 so that the limit is tested from both
// sides.
const std::string kId513(513, 'i');
// 342 bytes that each take three characters in the query: 1026 in all.
const std::string kIdEncodedTooLong(342, ' ');

const SetupCase kSetupCases[] = {
    {"PlainIdWithoutEncryption", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "live/feed1", nullptr, 0, 64,
     "srt://127.0.0.1:1935?transtype=live&streamid=live/feed1", nullptr, "",
     "Setup [srt mp3]: SRT not using encryption (use password)", 8},
    {"PassPhraseIsAnIoOption", PROTOCOL_SRT_MPEGTS, ENCODER_AAC, "127.0.0.1", 9000, "live/feed1",
     "secret phrase", 0, 64, "srt://127.0.0.1:9000?transtype=live&streamid=live/feed1", nullptr, "",
     "Setup [srt_mpegts aac]: SRT using encryption", 8},
    {"AmpersandAndPlusEncodedInTheQuery", PROTOCOL_SRT, ENCODER_MP2, "127.0.0.1", 0, "#!::r=a+b&c,m=publish",
     "pass+word&more", 0, 64, "srt://127.0.0.1:1935?transtype=live&streamid=%23!::r=a%2Bb%26c,m=publish",
     nullptr, "", nullptr, 0},
    {"PayloadSizeGoesToTheIoOptions", PROTOCOL_SRT_MPEGTS, ENCODER_MP2, "127.0.0.1", 0, "feed", nullptr, 1316,
     64, "srt://127.0.0.1:1935?transtype=live&streamid=feed", "1316", "",
     "Setup [srt_mpegts mp2]: Limit payload size to 1316", 7},
    {"PayloadSizeHasNoMinimum", PROTOCOL_SRT, ENCODER_FLAC, "127.0.0.1", 0, "feed", nullptr, 1, 64,
     "srt://127.0.0.1:1935?transtype=live&streamid=feed", "1", "",
     "Setup [srt flac]: Limit payload size to 1", 7},
    {"PayloadSizeAtTheLiveMaximum", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "feed", nullptr, 1456, 64,
     "srt://127.0.0.1:1935?transtype=live&streamid=feed", "1456", "", nullptr, 0},
    {"MulticastTtlAndJoin", PROTOCOL_SRT, ENCODER_MP3, "239.0.0.5", 0, "feed", nullptr, 0, 4,
     "srt://239.0.0.5:1935?transtype=live&streamid=feed&ipttl=4&mcastjoin=1", nullptr, "", nullptr, 0},
    {"MulticastChoosesTtl16", PROTOCOL_SRT_MPEGTS, ENCODER_MP3, "239.0.0.5", 0, "feed", nullptr, 0, 0,
     "srt://239.0.0.5:1935?transtype=live&streamid=feed&ipttl=16&mcastjoin=1", nullptr, "", nullptr, 0},
    {"UserNeverInTheUrl", PROTOCOL_SRT, ENCODER_MP3, "host.example/app", 0, "feed", nullptr, 0, 0,
     "srt://host.example:1935/app?transtype=live&streamid=feed", nullptr, "", nullptr, 0},
    {"PassPhraseOf10", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "feed", "0123456789", 0, 64,
     "srt://127.0.0.1:1935?transtype=live&streamid=feed", nullptr, "", nullptr, 0},
    {"PassPhraseOf80", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "feed", kPhrase80.c_str(), 0, 64,
     nullptr /* checked below */, nullptr, "", nullptr, 0},
    {"StreamIdOf512", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, kId512.c_str(), nullptr, 0, 64, nullptr,
     nullptr, "", nullptr, 0},

    {"RefusesEmptyId", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "", "0123456789", 0, 64, nullptr, nullptr,
     "SRT needs an ID", "Setup [srt mp3]: SRT needs an ID", 2},
    {"RefusesNullId", PROTOCOL_SRT_MPEGTS, ENCODER_MP2, "127.0.0.1", 0, nullptr, nullptr, 0, 64, nullptr,
     nullptr, "SRT needs an ID", "Setup [srt_mpegts mp2]: SRT needs an ID", 2},
    {"RefusesIdOver512", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, kId513.c_str(), nullptr, 0, 64, nullptr,
     nullptr, "SRT ID is too long", "Setup [srt mp3]: SRT ID of 513 bytes is too long", 2},
    {"RefusesIdTooLongOnceEncoded", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, kIdEncodedTooLong.c_str(),
     nullptr, 0, 64, nullptr, nullptr, "SRT ID is too long",
     "Setup [srt mp3]: SRT ID of 342 bytes is too long", 2},
    {"RefusesPassPhraseOf9", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "feed", "012345678", 0, 64, nullptr,
     nullptr, "SRT pass phrase must have 10 to 80 characters",
     "Setup [srt mp3]: SRT pass phrase of 9 bytes, must have 10 to 80", 2},
    {"RefusesPassPhraseOf81", PROTOCOL_SRT_MPEGTS, ENCODER_MP3, "127.0.0.1", 0, "feed", kPhrase81.c_str(), 0,
     64, nullptr, nullptr, "SRT pass phrase must have 10 to 80 characters",
     "Setup [srt_mpegts mp3]: SRT pass phrase of 81 bytes, must have 10 to 80", 2},
    {"RefusesPayloadAboveLiveMaximum", PROTOCOL_SRT, ENCODER_MP3, "127.0.0.1", 0, "feed", nullptr, 1457, 64,
     nullptr, nullptr, "payload size is above maximum possible",
     "Setup [srt mp3]: payload size 1457 is above maximum possible 1456", 2},
};

// Holds no state of its own; it only ties the row type to the test, so each row starts with a
// fresh streamer.
class SrtSetup : public ::testing::TestWithParam<SetupCase> {};

// Drives the streamer class directly instead of through the operation table, because the URL, the
// muxer's I/O options and lastError are read from the object itself.
TEST_P(SrtSetup, UrlOptionsAndRefusals) {
  const SetupCase& c = GetParam();
  Api();
  // 8 is the highest level a row expects, that of the two lines about encryption.
  LogCapture log(8);
  CStreamer_srt s(c.protocol, "Setup");
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  StreamSettings settings = LoopbackSettings(static_cast<uint16_t>(c.port), RATE_48K);
  settings.host = c.host;
  settings.mount = c.mount;
  // Set for every row although no expected URL contains it, so each URL comparison also shows that
  // the user is left out.
  settings.user = "someone";
  settings.password = c.password;
  settings.payloadSize = c.payloadSize;
  settings.ttl = c.ttl;
  const bool refused = c.status[0] != '\0';

  EXPECT_EQ(ApplySettings(s, &settings), !refused);
  // Holds for refusals and for rows with a payload size alike: even with 1316 the streamer's own
  // maximum stays 0, and the limit shows up only as the I/O option checked below.
  EXPECT_EQ(s.GetMaxPayload(), 0);
  if (c.log) {
    bool seen = false;
    // There is no break after a match, so if the line is logged more than once, the level of each
    // occurrence is checked.
    for (const LogLineSeen& l : log.Lines())
      if (l.text == c.log) {
        seen = true;
        EXPECT_EQ(l.level, c.logLevel);
      }
    EXPECT_TRUE(seen) << c.log;
  }
  // A refused row ends here: nothing is expected of its URL or I/O options.
  if (refused) {
    EXPECT_EQ(s.lastError, c.status);
    EXPECT_EQ(s.State(), STATE_PREPARE_FAILED);
    return;
  }
  EXPECT_EQ(s.State(), STATE_PREPARED);
  EXPECT_EQ(s.lastError, "");
  if (c.url) {
    EXPECT_EQ(s.outputUrl, c.url);
  } else {
    // Serves the 80-character pass phrase and the 512-byte id, whose long values would be unwieldy
    // in the table. The id is appended unencoded, which is right for "feed" and for a run of 'i'.
    EXPECT_EQ(s.outputUrl, std::string("srt://127.0.0.1:1935?transtype=live&streamid=") + c.mount);
  }
  // EXPECT_STREQ takes two null pointers as equal and null against text as different, so a null
  // payloadOpt demands that the option is absent, not merely empty.
  EXPECT_STREQ(s.ioOptions.Get("payload_size"), c.payloadOpt);
  EXPECT_EQ(s.ioOptions.Get("pkt_size"), nullptr);
  // The pass phrase is an I/O option as it is: it stays out of the URL, which
  // the media library writes into its log.
  EXPECT_STREQ(s.ioOptions.Get("passphrase"), c.password);
}

// The row's name becomes the last part of the test name, so names must be unique and consist of
// letters, digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Cases, SrtSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused set-up is a failed preparation as the host sees it, and a later
// set-up with an id prepares the same stream.
TEST(SrtSetupRefusal, HostSeesPrepareFailedAndCanRetry) {
  ApiStream s(PROTOCOL_SRT_MPEGTS, "Retry");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  // These settings carry no stream id, which is what makes the first Apply fail.
  StreamSettings settings = LoopbackSettings(0);
  EXPECT_FALSE(s.Apply(settings));
  EXPECT_EQ(s.State(), STATE_PREPARE_FAILED);
  EXPECT_EQ(s.Status(), "SRT needs an ID");
  settings.mount = "feed";
  // The retry goes through SetEncoder again before Apply, so this test does not show whether Apply
  // alone would be enough after a failure.
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  EXPECT_TRUE(s.Apply(settings)) << s.Status();
  EXPECT_EQ(s.State(), STATE_PREPARED);
}

// Plain SRT picks the muxer by codec, with one ADTS muxer for the three AAC kinds, whereas SRT
// MPEG-TS uses "mpegts" for both kinds listed.
TEST(SrtSetupMuxers, EachKindItsMuxer) {
  struct Case {
    int protocol;
    int kind;
    const char* muxer;
  };
  const Case cases[] = {
      {PROTOCOL_SRT, ENCODER_MP3, "mp3"},
      {PROTOCOL_SRT, ENCODER_AAC, "adts"},
      {PROTOCOL_SRT, ENCODER_HEAAC, "adts"},
      {PROTOCOL_SRT, ENCODER_HEAACV2, "adts"},
      {PROTOCOL_SRT, ENCODER_FLAC, "flac"},
      {PROTOCOL_SRT, ENCODER_MP2, "mp2"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_OPUS, "mpegts"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_SMPTE302M, "mpegts"},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Api()->GetEncoderKindName(c.kind)));
    CStreamer_srt s(c.protocol, "Mux");
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    // A bitrate inside each encoder's range (HE-AAC v2 takes at most 64000 bit/s).
    StreamSettings settings = LoopbackSettings(0, RATE_48K, c.kind == ENCODER_HEAACV2 ? 64000 : 128000);
    // Without an id the set-up would be refused before there is a muxer name to compare.
    settings.mount = "feed";
    ASSERT_TRUE(ApplySettings(s, &settings)) << s.lastError;
    EXPECT_EQ(s.muxerName, c.muxer);
    // SRT never forces the encoder's global header: ADTS must carry its own.
    EXPECT_FALSE(s.ForceGlobalHeader());
  }
}

TEST(SrtSetupEncoders, EachProtocolAcceptsItsKinds) {
  struct Case {
    int protocol;
    int kind;
    bool accepted;
  };
  const Case cases[] = {
      {PROTOCOL_SRT, ENCODER_FLAC, true},
      {PROTOCOL_SRT, ENCODER_OPUS, false},
      {PROTOCOL_SRT, ENCODER_VORBIS, false},
      {PROTOCOL_SRT, ENCODER_S16LE, false},
      {PROTOCOL_SRT, ENCODER_SMPTE302M, false},
      {PROTOCOL_SRT_MPEGTS, ENCODER_OPUS, true},
      {PROTOCOL_SRT_MPEGTS, ENCODER_SMPTE302M, true},
      {PROTOCOL_SRT_MPEGTS, ENCODER_FLAC, false},
      {PROTOCOL_SRT_MPEGTS, ENCODER_VORBIS, false},
  };
  for (const Case& c : cases) {
    ApiStream s(c.protocol, "Kinds");
    SCOPED_TRACE(std::string(s->GetProtocolName(c.protocol)) + " " + s->GetEncoderKindName(c.kind));
    ASSERT_TRUE(s);
    // Read before SetEncoder, and the same for every row of a protocol, including rows whose
    // encoder is then refused: the mask depends on the protocol, not on the stream's choice.
    EXPECT_EQ(s->GetEncoderMask(s.Handle()), c.protocol == PROTOCOL_SRT ? 0xCFu : 0x1009Fu);
    EXPECT_EQ(s.SetEncoder(c.kind), c.accepted);
    // A refused encoder leaves the stream idle, unlike refused settings, which move it to
    // STATE_PREPARE_FAILED.
    EXPECT_EQ(s.State(), c.accepted ? STATE_ENCODER_SET : STATE_IDLE);
    EXPECT_EQ(s.Status(), c.accepted ? "" : "Encoder not supported with this protocol");
  }
}

// The time-to-live applies before the stream is prepared and afterwards only
// for a multicast host.
TEST(SrtSetupCapabilities, TtlWordFollowsStateAndHost) {
  struct Case {
    int protocol;
    const char* host;  // null: not prepared
    uint64_t word;
  };
  // Within a protocol the words differ only by 0x20000, the time-to-live bit: 0x31305 without it
  // is 0x11305, and 0x2031335 without it is 0x2011335. The unicast hosts lose it, the multicast
  // hosts keep it.
  const Case cases[] = {
      {PROTOCOL_SRT, nullptr, 0x31305},
      {PROTOCOL_SRT, "127.0.0.1", 0x11305},
      {PROTOCOL_SRT, "239.255.0.1", 0x31305},
      {PROTOCOL_SRT_MPEGTS, nullptr, 0x2031335},
      {PROTOCOL_SRT_MPEGTS, "10.1.2.3", 0x2011335},
      {PROTOCOL_SRT_MPEGTS, "224.0.0.251", 0x2031335},
  };
  for (const Case& c : cases) {
    ApiStream s(c.protocol, "Caps");
    SCOPED_TRACE(std::string(s->GetProtocolName(c.protocol)) + " " + (c.host ? c.host : "not prepared"));
    const uint64_t idle = c.protocol == PROTOCOL_SRT ? 0x31305 : 0x2031335;
    EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), idle) << "before SetEncoder";
    // MP2 is accepted by both protocols, so one encoder serves all rows.
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), idle) << "encoder set";
    if (c.host) {
      StreamSettings settings = LoopbackSettings(0, RATE_48K);
      settings.host = c.host;
      settings.mount = "feed";
      ASSERT_TRUE(s.Apply(settings)) << s.Status();
    }
    // For a row without a host nothing was applied, so this expects the idle word once more.
    EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), c.word);
    // Starts zeroed, so each 1 expected below has to be written by GetCapabilities.
    CapabilityRecord record{};
    s->GetCapabilities(s.Handle(), &record);
    EXPECT_EQ(record.flags[17], (c.word & 0x20000) ? 1 : 0) << "time-to-live";
    // An index into flags is not in general a bit number of the word: plain SRT must report 1 here
    // and in flags[7], though bits 5 and 7 are clear in 0x31305.
    EXPECT_EQ(record.flags[5], 1) << "mount (the stream id)";
    EXPECT_EQ(record.flags[7], 1) << "password (the pass phrase)";
    EXPECT_EQ(record.flags[6], 0) << "no user";
    EXPECT_EQ(record.flags[16], 1) << "payload size";
    EXPECT_EQ(record.flags[19], 0) << "no local address";
    EXPECT_EQ(record.flags[23], c.protocol == PROTOCOL_SRT_MPEGTS ? 1 : 0) << "MPEG-TS options";
  }
}

}  // namespace
