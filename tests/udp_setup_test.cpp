// What the UDP streamer makes of the host's settings before anything is sent:
// URL, datagram size, multicast options, refusals, capability words and the
// Opus frame sizing.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "api/Settings.h"
#include "mux/StreamerUdp.h"
#include "support/ApiStream.h"
#include "support/LogCapture.h"

namespace {

// One row of the table below. The fields down to localAddress are what the host sets, and the rest
// is what set-up must make of them. prepared decides which expectations are read: url, pktSize and
// packetSize after a success, status after a refusal. maxPayload is compared in both cases, and
// log too unless it is null.
struct SetupCase {
  const char* name;
  int protocol;
  int kind;
  int rateIndex;
  const char* host;
  // 0 leaves the choice to the streamer, which then puts 16384 into the URL.
  int port;
  // 0 means no size was set. What follows depends on the kind and protocol: 1036 for s16le on
  // plain UDP, 188 on MPEG-TS, and no limit for MP3 on plain UDP.
  int payloadSize;
  // 0 lets the streamer choose, giving ttl=16 in the URL for a multicast host. A unicast URL
  // carries no ttl, whatever is set here.
  int ttl;
  const char* localAddress;
  bool prepared;
  const char* url;         // after a successful set-up
  const char* pktSize;     // I/O option, null for none
  const char* packetSize;  // muxer option, null for none
  // Checked after a refusal as well, where it shows how far set-up got. A refused size stays
  // readable (100, 31, 65535), and the MPEG-TS row with a null host already reports 188, so the
  // payload is settled before the host is looked at.
  int maxPayload;
  const char* status;  // after a refusal
  const char* log;     // a line the set-up logs
};

// Test listings show the case's name instead of its bytes.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

// The size rows sit on both sides of the limits: 31 is refused and 32 accepted, 65507 accepted and
// 65535 refused. 65507 is the 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for
// the UDP header. MPEG-TS has the higher floor of 188, the length of one transport stream packet,
// so 100 passes the plain UDP minimum but not this one.
const SetupCase kSetupCases[] = {
    {"PcmTakesDefaultPayload", PROTOCOL_UDP, ENCODER_S16LE, RATE_48K, "127.0.0.1", 0, 0, 64, nullptr, true,
     "udp://127.0.0.1:16384", "1036", "1036", 1036, "", "Setup [udp s16le]: Limit payload size to 1036"},
    {"Mp3WithoutPayloadHasNoLimit", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "127.0.0.1", 0, 0, 64, nullptr,
     true, "udp://127.0.0.1:16384", nullptr, nullptr, 0, "", nullptr},
    {"MpegtsTakesOneTsPacket", PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_48K, "127.0.0.1", 0, 0, 64, nullptr,
     true, "udp://127.0.0.1:16384", "188", nullptr, 188, "",
     "Setup [udp_mpegts aac]: Limit payload size to 188"},
    {"MpegtsRefusesBelow188", PROTOCOL_UDP_MPEGTS, ENCODER_AAC, RATE_48K, "127.0.0.1", 0, 100, 64, nullptr,
     false, nullptr, nullptr, nullptr, 100, "payload size is below minimum possible",
     "Setup [udp_mpegts aac]: payload size 100 is below minimum possible 188"},
    {"RefusesBelow32", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "127.0.0.1", 0, 31, 64, nullptr, false, nullptr,
     nullptr, nullptr, 31, "payload size is below minimum possible",
     "Setup [udp mp3]: payload size 31 is below minimum possible 32"},
    {"AcceptsTheMinimum32", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "127.0.0.1", 0, 32, 64, nullptr, true,
     "udp://127.0.0.1:16384", "32", nullptr, 32, "", "Setup [udp mp3]: Limit payload size to 32"},
    {"RefusesAboveTheLargestDatagram", PROTOCOL_UDP, ENCODER_S16LE, RATE_48K, "127.0.0.1", 0, 65535, 64,
     nullptr, false, nullptr, nullptr, nullptr, 65535, "payload size is above maximum possible",
     "Setup [udp s16le]: payload size 65535 is above maximum possible 65507"},
    {"AcceptsTheLargestDatagram", PROTOCOL_UDP, ENCODER_S16LE, RATE_48K, "127.0.0.1", 0, 65507, 64, nullptr,
     true, "udp://127.0.0.1:16384", "65507", "65507", 65507, "", nullptr},
    {"MulticastChoosesTtl16AndJoins", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "239.1.1.1", 0, 0, 0, nullptr,
     true, "udp://239.1.1.1:16384?ttl=16&mcastjoin=1", nullptr, nullptr, 0, "", nullptr},
    {"MulticastKeepsTheTtlSetting", PROTOCOL_UDP_MPEGTS, ENCODER_MP2, RATE_48K, "239.1.1.1", 0, 0, 64,
     nullptr, true, "udp://239.1.1.1:16384?ttl=64&mcastjoin=1", "188", nullptr, 188, "", nullptr},
    {"UnicastHasNoTtl", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "192.168.1.10", 0, 0, 0, nullptr, true,
     "udp://192.168.1.10:16384", nullptr, nullptr, 0, "", nullptr},
    {"LocalAddressAndPortGiven", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "239.1.1.1", 5000, 0, 5, "10.0.0.2",
     true, "udp://239.1.1.1:5000?ttl=5&mcastjoin=1&localaddr=10.0.0.2", nullptr, nullptr, 0, "", nullptr},
    {"HostNameIsTakenAsItIs", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "receiver.example", 0, 0, 0, nullptr,
     true, "udp://receiver.example:16384", nullptr, nullptr, 0, "", nullptr},
    {"Smpte302mOnMpegtsGetsPacketSize", PROTOCOL_UDP_MPEGTS, ENCODER_SMPTE302M, RATE_48K, "127.0.0.1", 0, 0,
     64, nullptr, true, "udp://127.0.0.1:16384", "188", "188", 188, "", nullptr},
    {"RefusesEmptyHost", PROTOCOL_UDP, ENCODER_MP3, RATE_44K1, "", 0, 0, 64, nullptr, false, nullptr, nullptr,
     nullptr, 0, "host is empty", "Setup [udp mp3]: host is empty"},
    {"RefusesNullHost", PROTOCOL_UDP_MPEGTS, ENCODER_MP3, RATE_44K1, nullptr, 0, 0, 64, nullptr, false,
     nullptr, nullptr, nullptr, 188, "host is empty", "Setup [udp_mpegts mp3]: host is empty"},
};

class UdpSetup : public ::testing::TestWithParam<SetupCase> {};

// Takes one row through encoder selection and set-up, then splits on the expected outcome. The
// streamer is used directly instead of through the API handle, so its URL and option lists can be
// read.
TEST_P(UdpSetup, UrlPayloadAndRefusals) {
  const SetupCase& c = GetParam();
  Api();
  // Must exist before ApplySettings runs, because the expected lines are logged during that call.
  LogCapture log(7);
  // The name given here opens the expected log lines, followed by the protocol and the encoder
  // kind in brackets, as in "Setup [udp mp3]: ".
  CStreamer_udp s(c.protocol, "Setup");
  // The encoder comes first: the default payload depends on its kind, and a refused set-up is
  // expected to end in STATE_ENCODER_SET.
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  StreamSettings settings = LoopbackSettings(static_cast<uint16_t>(c.port), c.rateIndex);
  settings.host = c.host;
  settings.payloadSize = c.payloadSize;
  settings.ttl = c.ttl;
  settings.localAddress = c.localAddress;

  EXPECT_EQ(ApplySettings(s, &settings), c.prepared);
  EXPECT_EQ(s.GetMaxPayload(), c.maxPayload);
  if (c.log) {
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
  // A refusal leaves the encoder selected instead of dropping to idle. The early return matters
  // because url is null in these rows and must not reach the comparison with outputUrl.
  if (!c.prepared) {
    EXPECT_EQ(s.lastError, c.status);
    EXPECT_EQ(s.State(), STATE_ENCODER_SET);
    return;
  }
  EXPECT_EQ(s.State(), STATE_PREPARED);
  EXPECT_EQ(s.outputUrl, c.url);
  // EXPECT_STREQ accepts null on either side, so a null column passes only if Get returns null
  // too. An empty string in its place would fail.
  EXPECT_STREQ(s.ioOptions.Get("pkt_size"), c.pktSize);
  EXPECT_STREQ(s.muxerOptions.Get("packetsize"), c.packetSize);
}

// The generator turns the name column into the test's name, so names must be unique and made of
// letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, UdpSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SMPTE 302M carries its full rate whatever bitrate the host set: one above
// it raises the mux rate, one whose packets need more than an int holds
// saturates, and a negative one counts as none on the way to the encoder's
// refusal (the last two were converted with undefined behaviour).
TEST(UdpSetupMuxRate, LosslessKindTakesItsFullRate) {
  const struct {
    int bitrate;
    const char* muxRate;  // null: the encoder refuses the bitrate
  } cases[] = {
      {0, "2848576"}, {4000000, "4233760"}, {INT_MAX, "2147483647"}, {-1, nullptr}, {INT_MIN, nullptr},
  };
  Api();
  for (const auto& c : cases) {
    CStreamer_udp s(PROTOCOL_UDP_MPEGTS, "Setup");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_SMPTE302M));
    StreamSettings settings = LoopbackSettings(0, RATE_48K, 0);
    settings.bitrate = c.bitrate;
    const bool prepared = ApplySettings(s, &settings);
    // Rows with a null muxRate stop here with no check of the result. They exist to take a
    // negative bitrate through the mux rate calculation.
    if (!c.muxRate) continue;
    ASSERT_TRUE(prepared) << c.bitrate << ": " << s.lastError;
    EXPECT_STREQ(s.muxerOptions.Get("muxrate"), c.muxRate) << c.bitrate;
  }
}

// Offers a fresh stream one encoder kind per row. The table has kinds that one protocol takes and
// the other refuses, in both directions, so neither protocol's list can stand in for the other's.
TEST(UdpSetupEncoders, EachProtocolAcceptsItsKinds) {
  struct Case {
    int protocol;
    int kind;
    bool accepted;
  };
  const Case cases[] = {
      {PROTOCOL_UDP, ENCODER_F32LE, true},
      {PROTOCOL_UDP, ENCODER_SMPTE302M, false},
      {PROTOCOL_UDP_MPEGTS, ENCODER_SMPTE302M, true},
      {PROTOCOL_UDP_MPEGTS, ENCODER_VORBIS, false},
      {PROTOCOL_UDP_MPEGTS, ENCODER_FLAC, false},
      {PROTOCOL_UDP_MPEGTS, ENCODER_S16LE, false},
  };
  for (const Case& c : cases) {
    ApiStream s(c.protocol, "Kinds");
    SCOPED_TRACE(std::string(s->GetProtocolName(c.protocol)) + " " + s->GetEncoderKindName(c.kind));
    ASSERT_TRUE(s);
    // Read before SetEncoder, so the mask depends on the protocol alone. 0xFFFF sets bits 0 to 15,
    // while 0x1009F sets bits 0 to 4, 7 and 16; neither contains the other.
    EXPECT_EQ(s->GetEncoderMask(s.Handle()), c.protocol == PROTOCOL_UDP ? 0xFFFFu : 0x1009Fu);
    EXPECT_EQ(s.SetEncoder(c.kind), c.accepted);
    // A refused kind must leave the stream idle, with the reason in its status text.
    EXPECT_EQ(s.State(), c.accepted ? STATE_ENCODER_SET : STATE_IDLE);
    EXPECT_EQ(s.Status(), c.accepted ? "" : "Encoder not supported with this protocol");
  }
}

// The time-to-live setting applies before the stream is prepared (the host
// cannot know the host yet) and afterwards only for a multicast host.
TEST(UdpSetupCapabilities, TtlWordFollowsStateAndHost) {
  struct Case {
    int protocol;
    const char* host;  // null: not prepared
    uint64_t word;
  };
  const Case cases[] = {
      {PROTOCOL_UDP, nullptr, 0x31B00},
      {PROTOCOL_UDP, "127.0.0.1", 0x11B00},
      {PROTOCOL_UDP, "239.255.0.1", 0x31B00},
      {PROTOCOL_UDP_MPEGTS, nullptr, 0x2031B30},
      {PROTOCOL_UDP_MPEGTS, "10.1.2.3", 0x2011B30},
      {PROTOCOL_UDP_MPEGTS, "224.0.0.251", 0x2031B30},
  };
  for (const Case& c : cases) {
    ApiStream s(c.protocol, "Caps");
    SCOPED_TRACE(std::string(s->GetProtocolName(c.protocol)) + " " + (c.host ? c.host : "not prepared"));
    // Without a host the time-to-live bit is set, so this equals the word of the rows that are not
    // prepared.
    const uint64_t idle = c.protocol == PROTOCOL_UDP ? 0x31B00 : 0x2031B30;
    EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), idle) << "before SetEncoder";
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    if (c.host) {
      StreamSettings settings = LoopbackSettings(0, RATE_48K);
      settings.host = c.host;
      ASSERT_TRUE(s.Apply(settings)) << s.Status();
    }
    // Asked again after Apply, because preparing with a unicast host must clear the bit that was
    // set while idle.
    EXPECT_EQ(s->GetCapabilityFlags(s.Handle()), c.word);
    CapabilityRecord record{};
    s->GetCapabilities(s.Handle(), &record);
    // The record carries the same answer as separate flags. An index is not in general the bit
    // number in the word: flags[19] and flags[23] are expected to be 1 although bits 19 and 23 are
    // clear in the words above.
    EXPECT_EQ(record.flags[17], (c.word & 0x20000) ? 1 : 0) << "time-to-live";
    EXPECT_EQ(record.flags[16], 1) << "payload size";
    EXPECT_EQ(record.flags[19], 1) << "local address";
    EXPECT_EQ(record.flags[23], c.protocol == PROTOCOL_UDP_MPEGTS ? 1 : 0) << "MPEG-TS options";
    EXPECT_EQ(record.flags[18], 0) << "no session description";
  }
}

// frameDuration is the exact option text in milliseconds. The log lines print the same value to
// one significant digit, so 80 appears as 8e+01, 120 as 1e+02 and 2.5 as 2.
struct OpusCase {
  int bitrate;
  int payloadSize;
  const char* frameDuration;
  const char* application;  // null: left alone
  const char* selectLine;
  const char* warning;  // null: none
};

// The frame is the longest whose bytes, bitrate / 8 * duration, fit the payload size, with 1460
// used when none is set. At 128000 bit/s 80 ms takes 1280 bytes and fits 1460, while 120 ms would
// take 1920. With a size of 300, 10 ms takes 160 bytes and 20 ms would need 320. A bitrate of 0
// gives 120 ms. The rows at 5 and 2.5 ms also switch to lowdelay and log a warning; the one at 10
// ms does neither.
TEST(UdpSetupOpus, FrameDurationFitsTheDatagram) {
  const OpusCase cases[] = {
      {128000, 0, "80", nullptr, "Opus [udp]: Opus select frame of 8e+01 ms to limit payload size to 1460",
       nullptr},
      {128000, 100, "5", "lowdelay", "Opus [udp]: Opus select frame of 5 ms to limit payload size to 100",
       "Opus [udp]: Opus: UDP payload size 100 reduces Opus quality due to frame duration of 5"},
      {64000, 1000, "120", nullptr, "Opus [udp]: Opus select frame of 1e+02 ms to limit payload size to 1000",
       nullptr},
      {0, 0, "120", nullptr, "Opus [udp]: Opus select frame of 1e+02 ms to limit payload size to 1460",
       nullptr},
      {512000, 0, "20", nullptr, "Opus [udp]: Opus select frame of 2e+01 ms to limit payload size to 1460",
       nullptr},
      {128000, 300, "10", nullptr, "Opus [udp]: Opus select frame of 1e+01 ms to limit payload size to 300",
       nullptr},
      {512000, 200, "2.5", "lowdelay", "Opus [udp]: Opus select frame of 2 ms to limit payload size to 200",
       "Opus [udp]: Opus: UDP payload size 200 reduces Opus quality due to frame duration of 2"},
  };
  for (const OpusCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitrate) + " bit/s, payload " + std::to_string(c.payloadSize));
    LogCapture log(7);
    CStreamer_udp s(PROTOCOL_UDP, "Opus");
    // The fields are set directly and no encoder is selected, so the rule is tested apart from
    // set-up. That is also why the log prefix shows the protocol without a kind.
    s.bitrate = c.bitrate;
    s.payloadSize = static_cast<uint16_t>(c.payloadSize);
    ChooseOpusFrameDuration(s, "UDP");
    EXPECT_STREQ(s.encoderOptions.Get("frame_duration"), c.frameDuration);
    EXPECT_STREQ(s.encoderOptions.Get("application"), c.application);
    const auto lines = log.Lines();
    // The exact count catches a warning that should not be there, and as an ASSERT it protects the
    // indexing below.
    ASSERT_EQ(lines.size(), c.warning ? 2u : 1u);
    EXPECT_EQ(lines[0].text, c.selectLine);
    EXPECT_EQ(lines[0].level, 7);
    if (c.warning) {
      EXPECT_EQ(lines[1].text, c.warning);
      EXPECT_EQ(lines[1].level, 3);
    }
  }
}

// The rule reads the payload size setting, so an Opus stream without one gets
// no datagram limit but frames sized for 1460 bytes.
TEST(UdpSetupOpus, EncoderOpensWithTheChosenFrames) {
  ApiStream s(PROTOCOL_UDP, "Opus");
  ASSERT_TRUE(s.SetEncoder(ENCODER_OPUS));
  ASSERT_TRUE(s.Apply(LoopbackSettings(0, RATE_48K, 128000))) << s.Status();
  // 48000 samples a second times 0.080 s is 3840.
  EXPECT_EQ(s.FrameSize(), 3840) << "80 ms at 48000 Hz";
  StreamSettings small = LoopbackSettings(0, RATE_48K, 128000);
  small.payloadSize = 100;
  // The encoder is selected again before the second Apply, so the new frame duration must replace
  // the 80 ms of the first round.
  ASSERT_TRUE(s.SetEncoder(ENCODER_OPUS));
  ASSERT_TRUE(s.Apply(small)) << s.Status();
  EXPECT_EQ(s.FrameSize(), 240) << "5 ms at 48000 Hz";
}

}  // namespace
