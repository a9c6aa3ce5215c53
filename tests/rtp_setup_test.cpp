// What the RTP streamer makes of the host's settings before anything is sent:
// URL, packet sizes, payload type, FEC options, capability words and the FEC
// lines of its session description.
#include <gtest/gtest.h>

#include <string>

#include "api/Settings.h"
#include "fec/RtpFec.h"
#include "mux/StreamerRtp.h"
#include "support/ApiStream.h"
#include "support/LogCapture.h"

namespace {

// One row of the set-up table: the inputs, then the options and messages expected. When `prepared`
// is false, the columns from `url` to `maxPayload` go unchecked, and `status` holds the reason
// instead. `status` comes last with a default so that a row refused for being too small can leave
// it out; a row refused for another reason must spell it out.
struct SetupCase {
  const char* name;
  int protocol;
  int kind;
  const char* host;
  int payloadSize;
  int ttl;
  const char* localAddress;
  bool prepared;
  const char* url;         // after a successful set-up
  const char* pktSize;     // I/O option, null for none
  const char* packetSize;  // muxer option, null for none
  int maxPayload;
  const char* log;  // a line the set-up logs
  const char* status = "payload size is below minimum possible";  // of a refusal
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures. Without
// it the struct would be dumped as raw bytes, pointer values included. It has to stay in the same
// namespace as SetupCase.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

// Two sums tie the size columns together: `pkt_size` is the payload plus the 12-byte RTP header,
// and `maxPayload` is the payload minus 12. For 1316 bytes that gives 1328 and 1304. With payload
// 0, s16be falls back to 1036 and MPEG-TS to 188, while plain RTP with a compressed kind sets no
// limit. The upper bound follows from the first sum: 65495 + 12 = 65507, the largest payload of a
// UDP datagram over IPv4.
const SetupCase kSetupCases[] = {
    {"PcmTakesDefaultPayload", PROTOCOL_RTP, ENCODER_S16BE, "127.0.0.1", 0, 64, nullptr, true,
     "rtp://127.0.0.1:5004", "1048", "1048", 1024, "Setup [rtp s16be]: Limit payload size to 1036"},
    {"AacWithoutPayloadHasNoLimit", PROTOCOL_RTP, ENCODER_AAC, "127.0.0.1", 0, 64, nullptr, true,
     "rtp://127.0.0.1:5004", nullptr, nullptr, 0, nullptr},
    {"MpegtsTakesOneTsPacket", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, "127.0.0.1", 0, 64, nullptr, true,
     "rtp://127.0.0.1:5004", "200", nullptr, 176, "Setup [rtp_mpegts mp2]: Limit payload size to 188"},
    {"MpegtsSevenTsPackets", PROTOCOL_RTP_MPEGTS, ENCODER_AAC, "127.0.0.1", 1316, 64, nullptr, true,
     "rtp://127.0.0.1:5004", "1328", nullptr, 1304, nullptr},
    {"MpegtsRefusesBelow188", PROTOCOL_RTP_MPEGTS, ENCODER_AAC, "127.0.0.1", 187, 64, nullptr, false, nullptr,
     nullptr, nullptr, 0, "Setup [rtp_mpegts aac]: payload size 187 is below minimum possible 188"},
    {"RefusesBelow32", PROTOCOL_RTP, ENCODER_MP3, "127.0.0.1", 31, 64, nullptr, false, nullptr, nullptr,
     nullptr, 0, "Setup [rtp mp3]: payload size 31 is below minimum possible 32"},
    // A larger payload was taken and then every send failed with "Message too long".
    {"RefusesADatagramAboveTheMaximum", PROTOCOL_RTP, ENCODER_S16BE, "127.0.0.1", 65535, 64, nullptr, false,
     nullptr, nullptr, nullptr, 0, "Setup [rtp s16be]: payload size 65535 is above maximum possible 65495",
     "payload size is above maximum possible"},
    {"MpegtsRefusesAboveTheMaximum", PROTOCOL_RTP_MPEGTS, ENCODER_AAC, "127.0.0.1", 65496, 64, nullptr, false,
     nullptr, nullptr, nullptr, 0,
     "Setup [rtp_mpegts aac]: payload size 65496 is above maximum possible 65495",
     "payload size is above maximum possible"},
    {"AcceptsTheMaximum", PROTOCOL_RTP, ENCODER_S16BE, "127.0.0.1", 65495, 64, nullptr, true,
     "rtp://127.0.0.1:5004", "65507", "65507", 65483, nullptr},
    {"AcceptsTheMinimum32", PROTOCOL_RTP, ENCODER_MP3, "127.0.0.1", 32, 64, nullptr, true,
     "rtp://127.0.0.1:5004", "44", nullptr, 20, nullptr},
    {"Smpte302mOnMpegtsGetsPacketSize", PROTOCOL_RTP_MPEGTS, ENCODER_SMPTE302M, "127.0.0.1", 0, 64, nullptr,
     true, "rtp://127.0.0.1:5004", "200", "200", 176, nullptr},
    {"MulticastChoosesTtl16", PROTOCOL_RTP, ENCODER_MP3, "239.1.1.1", 0, 0, nullptr, true,
     "rtp://239.1.1.1:5004?ttl=16&mcastjoin=1", nullptr, nullptr, 0, nullptr},
    {"MulticastKeepsTheTtlAndLocalAddress", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, "239.1.1.1", 0, 5, "10.0.0.2",
     true, "rtp://239.1.1.1:5004?ttl=5&mcastjoin=1&localaddr=10.0.0.2", "200", nullptr, 176, nullptr},
    {"UnicastHasNoTtl", PROTOCOL_RTP, ENCODER_MP2, "192.168.1.10", 0, 0, nullptr, true,
     "rtp://192.168.1.10:5004", nullptr, nullptr, 0, nullptr},
};

// Adds nothing to the parameter type. TEST_P and INSTANTIATE_TEST_SUITE_P refer to the suite by
// this class name, so a rename has to reach both.
class RtpSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(RtpSetup, UrlPayloadAndRefusals) {
  const SetupCase& c = GetParam();
  Api();
  // Capturing has to begin before the settings are applied, because the expected line is logged
  // during that call.
  LogCapture log(7);
  // The streamer is built directly instead of through ApiStream, so that its URL, option sets and
  // last error can be read.
  CStreamer_rtp s(c.protocol, "Setup");
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  // Port 0 leaves the choice to the streamer, which is why the URLs in the table end in 5004, its
  // default port.
  StreamSettings settings = LoopbackSettings(0);
  settings.host = c.host;
  settings.payloadSize = c.payloadSize;
  settings.ttl = c.ttl;
  settings.localAddress = c.localAddress;

  // Not an ASSERT, so the log line is still compared when the outcome is wrong. Refused and
  // accepted rows both may expect one.
  EXPECT_EQ(ApplySettings(s, &settings), c.prepared);
  if (c.log) {
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
  // Branches on the expected outcome, not the actual one. Refused rows hold null in `url`, so the
  // comparisons after this block must not be reached for them.
  if (!c.prepared) {
    // The payload refusals of this table tell the host why, as UDP's do, and leave the state.
    EXPECT_EQ(s.lastError, c.status);
    EXPECT_EQ(s.State(), STATE_ENCODER_SET);
    return;
  }
  EXPECT_EQ(s.State(), STATE_PREPARED);
  EXPECT_EQ(s.GetMaxPayload(), c.maxPayload);
  EXPECT_EQ(s.outputUrl, c.url);
  // EXPECT_STREQ accepts null on either side and treats two nulls as equal, so a null column
  // asserts that the option was never set.
  EXPECT_STREQ(s.ioOptions.Get("pkt_size"), c.pktSize);
  EXPECT_STREQ(s.muxerOptions.Get("packetsize"), c.packetSize);
  // No row asks for FEC, so an option here would mean that set-up turned it on by itself.
  EXPECT_STREQ(s.ioOptions.Get("fec"), nullptr);
}

// The generator makes the row name part of the test name, as in
// Cases/RtpSetup.UrlPayloadAndRefusals/AcceptsTheMaximum. GoogleTest takes only unique names of
// letters, digits and underscores here, so a new row's name must follow that.
INSTANTIATE_TEST_SUITE_P(Cases, RtpSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtpSetupOptions, PayloadTypeOnlyForPlainRtp) {
  struct Case {
    int protocol;
    int payloadType;
    const char* option;
  };
  // Payload type 0 means that none was chosen, so the muxer gets no option. On MPEG-TS a chosen
  // type is dropped without failing the set-up.
  const Case cases[] = {
      {PROTOCOL_RTP, 0, nullptr},
      {PROTOCOL_RTP, 96, "96"},
      {PROTOCOL_RTP, 127, "127"},
      {PROTOCOL_RTP_MPEGTS, 96, nullptr},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " payload type " + std::to_string(c.payloadType));
    CStreamer_rtp s(c.protocol, "Type");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
    StreamSettings settings = LoopbackSettings(6000);
    settings.rtpPayloadType = c.payloadType;
    ASSERT_TRUE(ApplySettings(s, &settings));
    EXPECT_STREQ(s.muxerOptions.Get("payload_type"), c.option);
    EXPECT_EQ(s.outputUrl, "rtp://127.0.0.1:6000");
  }
}

// Opus frames are sized to the payload: 96 kbit/s is 30 bytes per 2.5 ms, so
// 200 bytes take frames of 10 ms without the low-delay warning.
TEST(RtpSetupOptions, OpusFramesFitThePayload) {
  // At 96 kbit/s a 10 ms frame takes 4 x 30 = 120 bytes and fits into 200, while the next Opus
  // duration, 20 ms, would need 240. Changing the bitrate or the payload size changes the frame
  // length expected below.
  Api();
  LogCapture log(7);
  CStreamer_rtp s(PROTOCOL_RTP, "Opus");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_OPUS));
  StreamSettings settings = LoopbackSettings(0, RATE_48K, 96000);
  settings.payloadSize = 200;
  ASSERT_TRUE(ApplySettings(s, &settings));
  // The duration is logged with one significant digit, so 10 ms reads as 1e+01.
  EXPECT_TRUE(log.Contains("Opus [rtp opus]: Opus select frame of 1e+01 ms to limit payload size to 200"));
  EXPECT_FALSE(log.Contains("reduces Opus quality"));
  EXPECT_STREQ(s.ioOptions.Get("pkt_size"), "212");
}

// The mask has one bit per encoder kind, at the position of the kind's number. Both words share
// 0x9F, the six compressed kinds. Plain RTP adds 0x700 for three raw sample formats, and MPEG-TS
// adds 0x10000 for SMPTE 302M. A new kind has to change the word here.
TEST(RtpSetupEncoders, EachProtocolHasItsMaskAndPort) {
  for (int protocol : {PROTOCOL_RTP, PROTOCOL_RTP_MPEGTS}) {
    ApiStream s(protocol, "Kinds");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetEncoderMask(s.Handle()), protocol == PROTOCOL_RTP ? 0x79Fu : 0x1009Fu);
    EXPECT_EQ(CStreamer_rtp(protocol, "Port").GetDefaultPort(), 5004);
  }
  ApiStream rtp(PROTOCOL_RTP, "Kinds");
  EXPECT_FALSE(rtp.SetEncoder(ENCODER_VORBIS));
  EXPECT_EQ(rtp.Status(), "Encoder not supported with this protocol");
  ApiStream ts(PROTOCOL_RTP_MPEGTS, "Kinds");
  // Plain RTP accepts this kind, so the refusal shows that the check depends on the protocol of
  // the stream.
  EXPECT_FALSE(ts.SetEncoder(ENCODER_S16BE));
}

// The word follows the FEC kind (prompeg first), then the matrix levels; the
// time-to-live bit stays before set-up and for multicast hosts.
TEST(RtpSetupCapabilities, WordFollowsFecStateAndHost) {
  struct Case {
    int protocol;
    int fecKind;
    int fecLevel;
    const char* host;  // null: not prepared
    uint64_t word;
  };
  // Comparing rows shows the bits. The first two differ only by 0x20000, the time-to-live bit,
  // which a unicast host removes. The prompeg rows carry 0x800000 where the others carry 0x200000.
  // 0x100000 is set for prompeg even at level 20, but for the other kinds only with a 1D or 2D
  // level.
  const Case cases[] = {
      {PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_NONE, nullptr, 0x679F30},
      {PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_NONE, "127.0.0.1", 0x659F30},
      {PROTOCOL_RTP, FEC_KIND_PARITY, FEC_LEVEL_1D, "127.0.0.1", 0x759F30},
      {PROTOCOL_RTP, FEC_KIND_PROMPEG, FEC_LEVEL_20, "239.0.0.9", 0xD79F30},
      {PROTOCOL_RTP_MPEGTS, FEC_KIND_PARITY, FEC_LEVEL_NONE, "127.0.0.1", 0x26D1F30},
      {PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, "127.0.0.1", 0x2DD1F30},
      {PROTOCOL_RTP_MPEGTS, FEC_KIND_ULP, FEC_LEVEL_2D, nullptr, 0x27F1F30},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " kind " + std::to_string(c.fecKind) + " level " +
                 std::to_string(c.fecLevel) + " host " + (c.host ? c.host : "none"));
    CStreamer_rtp s(c.protocol, "Caps");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
    // The fields are written directly, past ApplySettings, so the word can be tested for pairs
    // that set-up refuses, such as ULP with a 2D matrix in the last row.
    s.fecKind = c.fecKind;
    s.fecLevel = c.fecLevel;
    if (c.host) {
      s.host = c.host;
      // The state is forced without a real set-up. Rows with a null host stay in the encoder-set
      // state, where the time-to-live bit is still reported.
      s.SetState(STATE_PREPARED);
    }
    EXPECT_EQ(s.GetCapabilityFlags(), c.word);
    EXPECT_TRUE(s.GetCapabilityFlags() & CAP_SDP);
  }
}

// One FEC configuration and its result. A null `option` marks a refusal, and then `status` is
// compared and `sdpTail` is not. In accepted rows `status` is unused.
struct FecCase {
  const char* name;
  int protocol;
  int fecKind;
  int fecLevel;
  int rows;
  int columns;
  const char* option;  // null: refused with `status`
  const char* status;
  const char* sdpTail;  // the FEC lines of the description
};

void PrintTo(const FecCase& c, std::ostream* out) { *out << c.name; }

// Prompeg column FEC goes to the media port + 2 and row FEC to + 4, so 7002 and 7004; the second
// stream is absent with a 1D level or only two columns. The fecrtp kinds describe one stream on
// 7002. Of the refused prompeg sizes, 10 x 11 breaks only the product limit with 110, while 4 x 25
// is exactly 100 and breaks only the column limit.
const FecCase kFecCases[] = {
    {"PrompegBothStreams", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 5, 4,
     "prompeg=l=4:d=5:only1d=0", "",
     "m=application 7002 RTP/AVP 96\na=rtpmap:96 1d-interleaved-parityfec/90000\n"
     "a=fmtp:96 L=4; D=5; repair-window=1645000\n"
     "m=application 7004 RTP/AVP 96\na=rtpmap:96 1d-interleaved-parityfec/90000\n"
     "a=fmtp:96 L=4; D=5; repair-window=1645000\n"},
    {"PrompegNarrowMatrixColumnsOnly", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 10, 2,
     "prompeg=l=2:d=10:only1d=0", "",
     "m=application 7002 RTP/AVP 96\na=rtpmap:96 1d-interleaved-parityfec/90000\n"
     "a=fmtp:96 L=2; D=10; repair-window=1645000\n"},
    {"PrompegOnly1d", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_1D, 20, 1, "prompeg=l=1:d=20:only1d=1",
     "",
     "m=application 7002 RTP/AVP 96\na=rtpmap:96 1d-interleaved-parityfec/90000\n"
     "a=fmtp:96 L=1; D=20; repair-window=1645000\n"},
    {"PrompegTooWide", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_1D, 4, 25, nullptr,
     "FEC Row (D) must be in [4-20] and Col (L) must be in [1-20] and Row*Col<=100", nullptr},
    {"PrompegTooLarge", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 10, 11, nullptr,
     "FEC Row (D) must be in [4-20] and Col (L) must be in [1-20] and Row*Col<=100", nullptr},
    {"PrompegTooFewRows", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 3, 4, nullptr,
     "FEC Row (D) must be in [4-20] and Col (L) must be in [1-20] and Row*Col<=100", nullptr},
    {"PrompegNeedsAMatrixLevel", PROTOCOL_RTP_MPEGTS, FEC_KIND_PROMPEG, FEC_LEVEL_50, 5, 4, nullptr,
     "Invalid FEC mode", nullptr},
    {"ParityFullRecovery", PROTOCOL_RTP, FEC_KIND_PARITY, FEC_LEVEL_100REC3, 4, 4,
     "fecrtp=kind=parityfec:span=2:every=1", "",
     "m=application 7002 RTP/AVP 98\na=rtpmap:98 parityfec/48000\n"},
    {"UlpFivePercent", PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_5, 4, 4, "fecrtp=kind=ulpfec:span=20:every=20",
     "", "m=application 7002 RTP/AVP 98\na=rtpmap:98 ulpfec/48000\n"},
    {"UlpThirdOnMpegts", PROTOCOL_RTP_MPEGTS, FEC_KIND_ULP, FEC_LEVEL_33, 4, 4,
     "fecrtp=kind=ulpfec:span=3:every=3", "", "m=application 7002 RTP/AVP 98\na=rtpmap:98 ulpfec/90000\n"},
    {"ParityRotate", PROTOCOL_RTP, FEC_KIND_PARITY, FEC_LEVEL_100REC4, 4, 4,
     "fecrtp=kind=parityfec:algorithm=rotate:span=4", "", "a=rtpmap:98 parityfec/48000\n"},
    {"PrompegKindOnPlainRtpIsParity", PROTOCOL_RTP, FEC_KIND_PROMPEG, FEC_LEVEL_20, 4, 4,
     "fecrtp=kind=parityfec:span=5:every=5", "",
     "m=application 7002 RTP/AVP 98\na=rtpmap:98 parityfec/48000\n"},
    {"UlpMatrix", PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_1D, 3, 24,
     "fecrtp=kind=ulpfec:algorithm=1d:row=3:col=24", "", "a=rtpmap:98 ulpfec/48000\n"},
    {"UlpMatrixOneRow", PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_1D, 1, 4, nullptr,
     "FEC Row must be in [2-24] and Col must be in [2-24]", nullptr},
    {"ParityMatrixTooWide", PROTOCOL_RTP_MPEGTS, FEC_KIND_PARITY, FEC_LEVEL_1D, 4, 25, nullptr,
     "FEC Row must be in [2-24] and Col must be in [2-24]", nullptr},
    {"Ulp2dIsNoFecrtpMode", PROTOCOL_RTP, FEC_KIND_ULP, FEC_LEVEL_2D, 4, 4, nullptr, "Invalid FEC mode",
     nullptr},
    {"LevelBeyondTheTable", PROTOCOL_RTP, FEC_KIND_PARITY, 15, 4, 4, nullptr, "Invalid FEC mode", nullptr},
};

// The length is compared first because the subtraction is unsigned: for a text shorter than the
// tail it would wrap, and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class RtpFec : public ::testing::TestWithParam<FecCase> {};

TEST_P(RtpFec, OptionRefusalAndDescription) {
  const FecCase& c = GetParam();
  Api();
  LogCapture log(2);
  CStreamer_rtp s(c.protocol, "Fec");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
  // Port, bitrate and payload size all feed the expected descriptions: 7000 gives the FEC ports,
  // and 1316 bytes at 128 kbit/s give the repair window of 1645000 for each matrix of 20 packets.
  // Changing one of them means changing the table.
  StreamSettings settings = LoopbackSettings(7000, RATE_48K, 128000);
  settings.payloadSize = 1316;
  settings.fecKind = c.fecKind;
  settings.fecLevel = c.fecLevel;
  settings.fecRows = c.rows;
  settings.fecColumns = c.columns;

  const bool prepared = ApplySettings(s, &settings);
  if (!c.option) {
    EXPECT_FALSE(prepared);
    // Unlike the payload refusals of RtpSetup, which leave the encoder-set state, a FEC refusal
    // moves the streamer to the failed state.
    EXPECT_EQ(s.State(), STATE_PREPARE_FAILED);
    EXPECT_EQ(s.lastError, c.status);
    EXPECT_TRUE(log.Contains(std::string("Fec [") + (c.protocol == PROTOCOL_RTP ? "rtp" : "rtp_mpegts") +
                             " mp2]: " + c.status));
    EXPECT_STREQ(s.ioOptions.Get("fec"), nullptr);
    EXPECT_EQ(s.GetSdp(), "");
    return;
  }
  ASSERT_TRUE(prepared) << s.lastError;
  EXPECT_STREQ(s.ioOptions.Get("fec"), c.option);
  const std::string sdp = s.GetSdp();
  EXPECT_TRUE(EndsWith(sdp, c.sdpTail)) << sdp;
  // The media library's own lines come first, the FEC lines after them.
  const char* media =
      c.protocol == PROTOCOL_RTP ? "m=audio 7000 RTP/AVP 14\r\n" : "m=video 7000 RTP/AVP 33\r\n";
  EXPECT_NE(sdp.find(media), std::string::npos) << sdp;
  // In a session description, attribute lines belong to the media line before them, so FEC lines
  // placed earlier would split the media stream from its own attributes.
  EXPECT_LT(sdp.find(media), sdp.find("m=application"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpFec, ::testing::ValuesIn(kFecCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FEC packet carries its media packet behind a header, in one datagram of at most
// 1472 bytes: payload sizes whose FEC packets cannot be sent are refused at set-up
// (s16be gave "Failed to send FEC" from 1464 with parity and from 1460 with ULP).
TEST(RtpFecPayload, SizesWhoseFecPacketsCannotBeSentAreRefused) {
  // `pktSize` also decides the outcome: null expects a refusal, and a text expects success with
  // that I/O option.
  struct Case {
    int protocol;
    int kind;
    int fecKind;
    int fecLevel;
    int payloadSize;
    const char* pktSize;  // null: refused
  };
  // The limit applies to the packet really built, not to the setting. For s16be, 1463 - 12 = 1451
  // bytes round down to whole 4-byte samples, 1448, so the packet is 1460 with its header and
  // passes with parity; 1464 yields 1452 and a packet of 1464, which does not. On MPEG-TS 1503
  // still holds 7 packets of 188 bytes, while 1504 holds 8 and makes 1516 bytes.
  const Case cases[] = {
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_PARITY, FEC_LEVEL_50, 1463, "1475"},  // frames of 1448 bytes
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_PARITY, FEC_LEVEL_50, 1464, nullptr},
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_50, 1459, "1471"},
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_50, 1460, nullptr},
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_5, 1456, nullptr},  // masks of 20 packets
      {PROTOCOL_RTP, ENCODER_S16BE, FEC_KIND_ULP, FEC_LEVEL_1D, 1456, "1468"},   // 4 x 4
      {PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_50, 1448, "1460"},  // packets up to the payload
      {PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_50, 1449, nullptr},
      {PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_50, 1503, "1515"},  // 7 TS packets
      {PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_50, 1504, nullptr},
      {PROTOCOL_RTP_MPEGTS, ENCODER_MP2, FEC_KIND_PROMPEG, FEC_LEVEL_2D, 1504, nullptr},
      // Without a payload size the packets are limited so that their FEC fits.
      {PROTOCOL_RTP, ENCODER_MP2, FEC_KIND_PARITY, FEC_LEVEL_50, 0, "1460"},
      {PROTOCOL_RTP, ENCODER_AAC, FEC_KIND_ULP, FEC_LEVEL_5, 0, "1454"},
  };
  Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " kind " << c.kind << " FEC " << c.fecKind
                                    << " level " << c.fecLevel << " payload " << c.payloadSize);
    CStreamer_rtp s(c.protocol, "Fec");
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    // Raw samples have no encoder bitrate to choose, so s16be passes 0.
    StreamSettings settings = LoopbackSettings(7000, RATE_48K, c.kind == ENCODER_S16BE ? 0 : 128000);
    settings.payloadSize = c.payloadSize;
    settings.fecKind = c.fecKind;
    settings.fecLevel = c.fecLevel;
    EXPECT_EQ(ApplySettings(s, &settings), c.pktSize != nullptr);
    if (!c.pktSize) {
      EXPECT_EQ(s.lastError, "payload size is above maximum possible with FEC");
      EXPECT_EQ(s.State(), STATE_PREPARE_FAILED);
      // A refused set-up must not leave a FEC option behind.
      EXPECT_STREQ(s.ioOptions.Get("fec"), nullptr);
      continue;
    }
    EXPECT_STREQ(s.ioOptions.Get("pkt_size"), c.pktSize);
    EXPECT_NE(s.ioOptions.Get("fec"), nullptr);
  }
}

TEST(RtpFecDescription, RepairWindowIsTheMatrixDuration) {
  struct Case {
    int columns, rows;
    uint32_t payload;
    int bitrate;
    int32_t window;
  };
  // The window is columns x rows x payload x 8 x 1000000 / bitrate, in microseconds: 4 x 5 x 1316
  // x 8 is 210560 bits, or 1.645 s at 128 kbit/s. Bitrate 0 would divide by zero and gives 10000
  // instead. The last row works out to 350933333333, whose low 32 bits are 3040982357, or
  // -1253984939 as a signed number.
  const Case cases[] = {
      {4, 5, 1316, 128000, 1645000},  // 4 x 5 x 7 x 188 bytes at 128 kbit/s
      {4, 5, 0, 128000, 1645000},     // no payload limit counts 7 TS packets
      {4, 5, 188, 128000, 235000},   {4, 5, 1316, 0, 10000},
      {20, 5, 1316, 3, -1253984939},  // low 32 bits, written signed
  };
  for (const Case& c : cases)
    EXPECT_EQ(PrompegRepairWindow(c.columns, c.rows, c.payload, c.bitrate), c.window);
}

TEST(RtpFecDescription, NoLinesWithoutAMediaDescription) {
  Api();
  CStreamer_rtp s(PROTOCOL_RTP, "Fec");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
  StreamSettings settings = LoopbackSettings(7000);
  // FEC must be on for this test to mean anything: with it off there would be no FEC lines to
  // leave out.
  settings.fecLevel = FEC_LEVEL_50;
  ASSERT_TRUE(ApplySettings(s, &settings));
  // Closing takes the media description away while the FEC settings were accepted earlier. The
  // result must then be empty, not FEC lines without the stream they protect.
  s.Close();
  EXPECT_EQ(s.GetSdp(), "");
}

}  // namespace
