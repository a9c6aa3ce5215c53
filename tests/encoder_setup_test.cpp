// Encoder selection, configuration, opening and closing against the real encoders.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/NameTables.h"
#include "support/ApiStream.h"
#include "support/EncodedAudio.h"
#include "support/LogCapture.h"
#include "support/ResidentMemory.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Drives a TestStreamer through SelectEncoder, Prepare and CloseEncoder and compares its visible
// state after each step. Selection comes first, because it puts in place the encoder and the
// default options that Prepare then opens with; settings such as cutoff, maxPayload or extra
// options are made between the two calls. Refused selections, failed opens and a failed frame
// allocation each have their own end state, and the tests pin down which one applies. Tests that
// read the log create the LogCapture before the stream, so that it covers the stream's whole life.
struct SelectCase {
  const char* name;
  unsigned kind;
  uint64_t encoderMask;
  bool accepted;
  int state;
  const char* statusText;
  const char* prefix;
  const char* logLine;  // nullptr: none
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

// Mask 0x1FFFF has bits 0 to 16 set; 0x1FFF7 is the same without bit 3, the bit of heaacv2, so
// only the mask refuses that row. The last two rows use a mask of all ones, which shows that their
// refusal comes from the kind itself and explains the shorter status text.
const SelectCase kSelectCases[] = {
    {"Accepted", ENCODER_AAC, 0x1FFFF, true, STATE_ENCODER_SET, "", "News [icecast2x aac]", nullptr},
    {"RefusedByTheClass", ENCODER_HEAACV2, 0x1FFF7, false, STATE_PREPARE_FAILED,
     "Encoder not supported with this protocol", "News [icecast2x heaacv2]",
     "News [icecast2x heaacv2]: Encoder kind heaacv2 not supported with this protocol"},
    {"OutsideTheTable", 17, ~0ull, false, STATE_PREPARE_FAILED, "Encoder not supported", "News [icecast2x ?]",
     "News [icecast2x ?]: Encoder kind ? not supported !"},
    {"NegativeKind", static_cast<unsigned>(-1), ~0ull, false, STATE_PREPARE_FAILED, "Encoder not supported",
     "News [icecast2x ?]", "News [icecast2x ?]: Encoder kind ? not supported !"},
};

class SelectEncoder : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectEncoder, StateTextPrefixAndLog) {
  const SelectCase& c = GetParam();
  LogCapture log;
  TestStreamer s(PROTOCOL_ICECAST2X, "News");
  s.encoderMask = c.encoderMask;
  // An old error text is planted so that the accepted row, which expects an empty string, shows
  // that a good selection clears it.
  s.lastError = "earlier failure";
  EXPECT_EQ(s.SelectEncoder(c.kind), c.accepted);
  EXPECT_EQ(s.State(), c.state);
  EXPECT_EQ(s.lastError, c.statusText);
  EXPECT_EQ(s.logPrefix, c.prefix);
  // The requested kind is recorded even when it is refused. The negative row passes 4294967295 as
  // unsigned, and the cast back to int gives -1 on both sides.
  EXPECT_EQ(s.encoderKind, static_cast<int>(c.kind));
  // The row and the encoder are set or cleared together: a refusal must leave both null.
  EXPECT_EQ(s.selectedRow != nullptr, c.accepted);
  EXPECT_EQ(s.encoder != nullptr, c.accepted);
  const auto lines = log.Lines();
  if (c.logLine) {
    // This has to be an ASSERT, since the next lines read lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.logLine);
    EXPECT_EQ(lines[0].level, 2);
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SelectEncoder, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Selecting a kind replaces the option dictionary instead of merging into it: neither the user's
// entry nor the profile of the earlier kind may survive into the next selection.
TEST(EncoderSelection, OptionsStartFromTheKindsDefaults) {
  TestStreamer s(PROTOCOL_UDP, "o");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_AAC));
  EXPECT_EQ(s.encoderOptions.Count(), 1);
  EXPECT_STREQ(s.encoderOptions.Get("profile"), "aac_low");

  s.encoderOptions.Set("bogus", "1");
  PrepareParams p;
  p.sampleRate = 44100;
  p.bitrate = 128000;
  ASSERT_TRUE(s.Prepare(p));
  // Prepare must leave the unused entry in the dictionary. Without this check, the count of 1
  // after the next selection could not be credited to SelectEncoder.
  ASSERT_NE(s.encoderOptions.Get("bogus"), nullptr);
  ASSERT_TRUE(s.SelectEncoder(ENCODER_HEAAC));
  EXPECT_EQ(s.encoderOptions.Count(), 1);
  EXPECT_STREQ(s.encoderOptions.Get("profile"), "aac_he");
}

TEST(EncoderSelection, ARefusedSelectionLeavesNoEncoderToOpen) {
  TestStreamer s(PROTOCOL_UDP, "r");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  // Mask 0x1 admits only kind 0, which is mp3. Since aac is kind 1, the second selection is
  // refused while an mp3 encoder from the first is still in place, and that one must not stay
  // behind for Prepare to open.
  s.encoderMask = 0x1;
  EXPECT_FALSE(s.SelectEncoder(ENCODER_AAC));
  EXPECT_EQ(s.encoder, nullptr);
  PrepareParams p;
  p.sampleRate = 44100;
  p.bitrate = 128000;
  EXPECT_FALSE(s.Prepare(p));
  EXPECT_EQ(s.codecContext.get(), nullptr);
}

TEST(EncoderConfigure, PortAndChannels) {
  TestStreamer s(PROTOCOL_UDP, "c");
  s.defaultPort = 8000;
  PrepareParams p;
  p.channels = 1;
  // Port 0 stands for "none given": port takes defaultPort, while portGiven keeps the 0 that the
  // caller passed.
  p.port = 0;
  // Without a selection every flag counts as set, so the requested count stands.
  EXPECT_TRUE(s.Configure(p));
  EXPECT_EQ(s.port, 8000);
  EXPECT_EQ(s.portGiven, 0);
  EXPECT_EQ(s.channels, 1);
  p.port = 9100;
  p.host = "h";
  p.mount = "/m";
  p.isPublic = 1;
  EXPECT_TRUE(s.Configure(p));
  EXPECT_EQ(s.port, 9100);
  EXPECT_EQ(s.host, "h");
  EXPECT_EQ(s.mount, "/m");
  EXPECT_TRUE(s.isPublic);
  // Configure does not hold the channel count against the encoder. Even smpte302m keeps 1 here,
  // although its open refuses a single channel, as the ChannelsTheEncoderRefuses row shows.
  for (unsigned kind = ENCODER_MP3; kind <= ENCODER_SMPTE302M; ++kind) {
    ASSERT_TRUE(s.SelectEncoder(kind));
    s.Configure(p);
    EXPECT_EQ(s.channels, 1) << kind;
    EXPECT_EQ(s.requestedChannels, 1) << kind;
  }
}

// Reads an option from the encoder's private data, so the context must already have an encoder.
// When the name is unknown the call fails without writing, and INT64_MIN comes back, which matches
// no value expected here.
int64_t PrivateOption(AVCodecContext* ctx, const char* name) {
  int64_t value = INT64_MIN;
  av_opt_get_int(ctx->priv_data, name, 0, &value);
  return value;
}

TEST(EncoderOpen, QualityReservoirCutoffAndStereoModeReachTheEncoder) {
  struct Case {
    int kind;
    int highQuality;
    bool reservoir;
    bool joint;
    int cutoff;
    int channels;
  };
  // The two rows set every switch the opposite way, so a setting that never reaches the encoder
  // fails in at least one of them, whatever the encoder's default is.
  for (const Case& c :
       {Case{ENCODER_MP3, 1, true, true, 15000, 2}, Case{ENCODER_MP3, 0, false, false, 0, 2}}) {
    TestStreamer s(PROTOCOL_UDP, "q");
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    s.bitReservoir = c.reservoir;
    s.jointStereo = c.joint;
    s.cutoff = c.cutoff;
    PrepareParams p{44100, 128000, c.channels, c.highQuality};
    ASSERT_TRUE(s.Prepare(p));
    // High quality maps to compression level 2 and normal quality to 4; for this option a lower
    // number means better quality.
    EXPECT_EQ(s.codecContext->compression_level, c.highQuality ? 2 : 4);
    EXPECT_EQ(s.codecContext->cutoff, c.cutoff);
    EXPECT_EQ(s.codecContext->bit_rate, 128000);
    // The peak rate is tied to the bitrate, which asks for a constant rate.
    EXPECT_EQ(s.codecContext->rc_max_rate, 128000);
    EXPECT_EQ(PrivateOption(s.codecContext, "reservoir"), c.reservoir);
    EXPECT_EQ(PrivateOption(s.codecContext, "joint_stereo"), c.joint);
  }
  for (int hq : {0, 1}) {
    TestStreamer s(PROTOCOL_UDP, "q");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_AAC));
    ASSERT_TRUE(s.Prepare(PrepareParams{44100, 128000, 2, hq}));
    EXPECT_EQ(PrivateOption(s.codecContext, "afterburner"), hq);
    // Nothing here sets the profile directly: it comes from the "profile" default that
    // SelectEncoder placed in the options.
    EXPECT_EQ(s.codecContext->profile, AV_PROFILE_AAC_LOW);
  }
  {
    // Opus takes neither quality option: its own default complexity stays.
    TestStreamer s(PROTOCOL_UDP, "q");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_OPUS));
    ASSERT_TRUE(s.Prepare(PrepareParams{48000, 96000, 2, 1}));
    EXPECT_EQ(s.codecContext->compression_level, 10);
    EXPECT_EQ(s.encoderOptions.Get("afterburner"), nullptr);
  }
  // The MPEG-1 Layer II mode follows the channels and the joint-stereo flag.
  struct ModeCase {
    int channels;
    bool joint;
    int64_t mode;  // the encoder's mono 3, joint stereo 1, stereo 0
  };
  // The channel count is decided before the flag: one channel gives mode 3 even with joint stereo
  // on. With two channels the flag chooses between 1 and 0.
  for (const ModeCase& m : {ModeCase{1, true, 3}, ModeCase{2, true, 1}, ModeCase{2, false, 0}}) {
    TestStreamer s(PROTOCOL_UDP, "m");
    ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
    s.jointStereo = m.joint;
    ASSERT_TRUE(s.Prepare(PrepareParams{48000, 192000, m.channels, 1}));
    EXPECT_EQ(PrivateOption(s.codecContext, "mode"), m.mode) << m.channels << m.joint;
  }
}

// An unknown option does not make the open fail; it is only reported, as a heading and then one
// line per leftover entry. The mp3 row has no default options, so "bogus" is the only entry that
// can appear.
TEST(EncoderOpen, OptionsTheEncoderDidNotUseAreReported) {
  LogCapture log(5);
  TestStreamer s(PROTOCOL_UDP, "u");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  s.encoderOptions.Set("bogus", "7");
  ASSERT_TRUE(s.Prepare(PrepareParams{44100, 128000, 2, 1}));
  std::vector<std::string> texts;
  // Lines of other levels are dropped, because the comparison below is for an exact list.
  for (auto& l : log.Lines())
    if (l.level == 5) texts.push_back(l.text);
  EXPECT_EQ(texts, std::vector<std::string>({"u [udp mp3]: avcodec_open2 some options where not used !",
                                             "u [udp mp3]    bogus=7"}));
}

// The frame size counts samples per channel, and the payload is in bytes.
struct FrameSizeCase {
  int kind;
  int rate;
  int channels;
  int payload;
  int frameSize;
};
void PrintTo(const FrameSizeCase& c, std::ostream* os) {
  *os << "kind " << c.kind << ", " << c.rate << " Hz, " << c.channels << " channels, payload " << c.payload;
}

class FrameSize : public ::testing::TestWithParam<FrameSizeCase> {};

TEST_P(FrameSize, FollowsTheEncoderOrThePayload) {
  const FrameSizeCase& c = GetParam();
  TestStreamer s(PROTOCOL_RTP, "f");
  s.maxPayload = c.payload;
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  ASSERT_TRUE(s.Prepare(PrepareParams{c.rate, 128000, c.channels, 1}));
  EXPECT_EQ(s.frameSize, c.frameSize);
  // The input frame must hold exactly one encoder frame, so its size has to agree with frameSize.
  EXPECT_EQ(s.inputFrame->nb_samples, c.frameSize);
}

// For plain PCM the frame is the payload divided by the bytes of one sample across all channels,
// rounded down: 1400 / (2 channels * 3 bytes) gives 233. A payload of 3 is less than one 4-byte
// step and is raised to 1 sample. Zero or a negative payload means no limit, so -12 gives the same
// 48 as 0 at 48000 Hz. Encoders with a frame size of their own ignore the payload: mp3 stays at
// 1152 with 1400 bytes.
const FrameSizeCase kFrameSizes[] = {
    {ENCODER_S16LE, 48000, 2, 0, 48},     {ENCODER_S16LE, 44100, 2, 0, 64},
    {ENCODER_S16BE, 48000, 2, 1400, 350}, {ENCODER_S24LE, 48000, 2, 1400, 233},
    {ENCODER_S24BE, 48000, 1, 1400, 466}, {ENCODER_S32LE, 48000, 2, 1400, 175},
    {ENCODER_F32BE, 48000, 1, 1400, 350}, {ENCODER_SMPTE302M, 48000, 2, 1400, 224},
    {ENCODER_S16LE, 48000, 2, 3, 1},      {ENCODER_S16LE, 48000, 2, -12, 48},
    {ENCODER_MP3, 44100, 2, 1400, 1152},  {ENCODER_AAC, 44100, 2, 0, 1024},
    {ENCODER_HEAAC, 48000, 2, 0, 2048},   {ENCODER_OPUS, 48000, 2, 1400, 960},
    {ENCODER_MP2, 48000, 2, 0, 1152},     {ENCODER_VORBIS, 44100, 2, 0, 64},
};

// A test name cannot contain a minus sign, so the payload -12 is spelled "payloadMinus12". Rate,
// channels and payload are all included because one kind appears in several rows.
INSTANTIATE_TEST_SUITE_P(Cases, FrameSize, ::testing::ValuesIn(kFrameSizes), [](const auto& info) {
  return std::string(EncoderKindName(info.param.kind)) + "_" + std::to_string(info.param.rate) + "_" +
         std::to_string(info.param.channels) + "ch_payload" + (info.param.payload < 0 ? "Minus" : "") +
         std::to_string(std::abs(info.param.payload));
});

// The expected flag is the same for frameMarkerApplies and for bit 0x40 of GetEncoderFlags, so
// callers can learn from the flags whether markers work on the open stream.
TEST(EncoderOpen, FrameMarkersApplyToMpegAudioAndToAdtsOnly) {
  struct Case {
    int kind;
    bool globalHeader;
    bool applies;
    int rate;
  };
  // A global header moves the AAC configuration out of the stream, so the frames no longer carry
  // ADTS headers and markers stop applying. The mp3 row sets the same flag and still expects
  // markers.
  for (const Case& c : {Case{ENCODER_MP3, true, true, 44100}, Case{ENCODER_MP2, false, true, 48000},
                        Case{ENCODER_AAC, false, true, 44100}, Case{ENCODER_HEAAC, true, false, 48000},
                        Case{ENCODER_OPUS, false, false, 48000}, Case{ENCODER_FLAC, false, false, 44100}}) {
    TestStreamer s(PROTOCOL_UDP, "a");
    ASSERT_TRUE(s.SelectEncoder(c.kind));
    // The flag has to go in after SelectEncoder, which resets the options, and before Prepare,
    // which hands them to the encoder.
    if (c.globalHeader) s.encoderOptions.Set("flags", "global_header");
    ASSERT_TRUE(s.Prepare(PrepareParams{c.rate, 128000, 2, 1}));
    EXPECT_EQ(s.frameMarkerApplies, c.applies) << c.kind;
    EXPECT_EQ((s.GetEncoderFlags() & 0x40) != 0, c.applies) << c.kind;
  }
}

// A stream prepared again after a close, or without one, keeps its kind's profile.
TEST(EncoderOpen, PreparingAgainKeepsTheKindsProfile) {
  TestStreamer s(PROTOCOL_UDP, "he");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_HEAAC));
  const PrepareParams p{48000, 64000, 2, 1};
  ASSERT_TRUE(s.Prepare(p));
  // The frame size gives the profile away: heaac has 2048 samples per frame, while aac_low has
  // 1024.
  EXPECT_EQ(s.frameSize, 2048);
  // This second call comes without a close, so Prepare itself must cope with an encoder that is
  // already open.
  ASSERT_TRUE(s.Prepare(p));
  EXPECT_EQ(s.frameSize, 2048);
  EXPECT_TRUE(s.Close());
  // Closing the encoder empties encoderOptions, as the last test shows, so here the profile has to
  // be supplied anew from the selected kind.
  ASSERT_TRUE(s.Prepare(p));
  EXPECT_EQ(s.frameSize, 2048);
  EXPECT_EQ(s.codecContext->profile, AV_PROFILE_AAC_HE);
}

struct OpenFailureCase {
  const char* name;
  int kind;
  int rate;
  int channels;
  int bitrate;
  const char* logLine;
  const char* statusText;
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// Whatever step fails, Prepare must release both the converter and the codec context, so that the
// stream can be prepared again. The status text is compared in full, while the log only has to
// contain the line, since encoders may add their own.
TEST_P(OpenFailure, ClosesTheStreamAndLeavesPrepareFailed) {
  const OpenFailureCase& c = GetParam();
  Api();  // the module's start-up: the encoders' own lines reach the stream
  LogCapture log(2);
  TestStreamer s(PROTOCOL_UDP, "bad");
  ASSERT_TRUE(s.SelectEncoder(c.kind));
  EXPECT_FALSE(s.Prepare(PrepareParams{c.rate, c.bitrate, c.channels, 1}));
  EXPECT_EQ(s.State(), STATE_PREPARE_FAILED);
  EXPECT_EQ(s.lastError, c.statusText);
  EXPECT_EQ(s.codecContext.get(), nullptr);
  EXPECT_EQ(s.converter, nullptr);
  EXPECT_TRUE(log.Contains(c.logLine));
}

// The status names the failing step and then the cause. Rate 12345 is not in mp3's list, so the
// list is quoted; smpte302m with one channel runs at an accepted 48000 Hz, so the encoder's own
// message is used instead. Rate 0 is stopped at the converter and has a text of its own.
const OpenFailureCase kOpenFailures[] = {
    {"NoRateForTheConverter", ENCODER_MP3, 0, 2, 128000, "bad [udp mp3]: swr_init failed !",
     "sample rate converter failed init"},
    {"RateTheEncoderRefuses", ENCODER_MP3, 12345, 2, 128000, "bad [udp mp3]: open codec failed !",
     "codec failed init: sample rate 12345 is not one that mp3 takes: 8000, 11025, 12000, 16000, 22050, "
     "24000, "
     "32000, 44100, 48000 Hz"},
    {"ChannelsTheEncoderRefuses", ENCODER_SMPTE302M, 48000, 1, 128000,
     "bad [udp smpte302m]: open codec failed !",
     "codec failed init: Encoding 1 channel(s) is not allowed. Only 2, 4, 6 and 8 channels are supported"},
    // The AAC library refuses this only at its first encode call, inside the open.
    {"AacLibraryRefusesAtItsFirstCall", ENCODER_HEAACV2, 8000, 2, 96000,
     "bad [udp heaacv2]: open codec failed !",
     "codec failed init: Unable to initialize the encoder: Invalid config"},
    // The status used to be "codec failed init" alone in each case: now the
    // encoder's rates, or else its own line, follow the words hosts know.
    {"OpusAt44100", ENCODER_OPUS, 44100, 2, 128000, "bad [udp opus]: open codec failed !",
     "codec failed init: sample rate 44100 is not one that opus takes: 8000, 12000, 16000, 24000, 48000 Hz"},
    {"VorbisAt8000", ENCODER_VORBIS, 8000, 2, 128000, "bad [udp vorbis]: open codec failed !",
     "codec failed init: encoder setup failed"},
    {"HeaacAt8000", ENCODER_HEAAC, 8000, 2, 64000, "bad [udp heaac]: open codec failed !",
     "codec failed init: Unable to initialize the encoder: Invalid config"},
    {"Mp2At11025", ENCODER_MP2, 11025, 2, 128000, "bad [udp mp2]: open codec failed !",
     "codec failed init: sample rate 11025 is not one that mp2 takes: 16000, 22050, 24000, 32000, 44100, "
     "48000 Hz"},
    {"Smpte302mAt44100", ENCODER_SMPTE302M, 44100, 2, 128000, "bad [udp smpte302m]: open codec failed !",
     "codec failed init: sample rate 44100 is not one that smpte302m takes: 48000 Hz"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A host retries a refused set-up: each failed open must give back all that it
// allocated. The AAC library's handle was lost at every refusal at its first
// call (heaacv2 at 8 kHz and 96 kbit/s): 500 retries grew the process by 165 MB.
// LeakSanitizer sees any loss at exit; without it, the resident size shows it.
TEST(EncoderOpen, RetriedFailedOpensKeepNoMemory) {
  TestStreamer s(PROTOCOL_UDP, "retry");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_HEAACV2));
  const PrepareParams p{8000, 96000, 2, 1};
  // The first failure happens before the measurement, so that memory the libraries allocate once
  // and keep is not counted as growth.
  ASSERT_FALSE(s.Prepare(p));
  const long long before = ResidentBytes();
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(s.Prepare(p));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
  // 200 lost handles are about 66 MB.
  EXPECT_LT(ResidentBytes() - before, 16ll << 20);
#else
  (void)before;
#endif
}

// Runs the input-frame allocation with the media library's allocation limit lowered.
class StarvedStreamer : public TestStreamer {
 public:
  using TestStreamer::TestStreamer;
  // Walks through the opening steps by hand so that the lowered limit covers AllocInputFrame
  // alone.
  bool Prepare(const PrepareParams& p) override {
    SetState(STATE_ENCODER_SET);
    Configure(p);
    codecContext = avcodec_alloc_context3(encoder);
    if (!OpenEncoder()) return false;
    // The limit applies to the size of a single block and to the whole process. It is lowered only
    // after OpenEncoder, whose allocations are far larger than 16 bytes.
    av_max_alloc(16);
    const bool ok = AllocInputFrame();
    // Put back before anything else runs, on success and failure alike; otherwise later
    // allocations in this process would fail too. INT_MAX is the library's default.
    av_max_alloc(INT_MAX);
    if (ok) SetState(STATE_PREPARED);
    return ok;
  }
};

TEST(EncoderOpen, AFailedInputFrameClosesTheStreamAndLeavesIdle) {
  LogCapture log(2);
  StarvedStreamer s(PROTOCOL_UDP, "m");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  EXPECT_FALSE(s.Prepare(PrepareParams{44100, 128000, 2, 1}));
  // Unlike a failed open, this failure ends in STATE_IDLE with an empty status, so the return
  // value and the log line are the only signs of it.
  EXPECT_EQ(s.State(), STATE_IDLE);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.codecContext.get(), nullptr);
  EXPECT_EQ(s.inputFrame, nullptr);
  EXPECT_TRUE(log.Contains("m [udp mp3]: avcodec_alloc_frame failed"));
}

TEST(EncoderClose, FreesTheEncoderAndKeepsTheSelection) {
  auto s = OpenStream({ENCODER_MP3, 44100, 2, 128000});
  ASSERT_TRUE(s);
  s->frameMarkerEnabled = true;
  // One marker is queued first, so that the zero count after the close shows a real reset.
  ASSERT_EQ(s->AddFrameMarker(100, true), 1u);
  EXPECT_TRUE(s->CloseEncoder());
  EXPECT_EQ(s->State(), STATE_IDLE);
  EXPECT_EQ(s->codecContext.get(), nullptr);
  EXPECT_EQ(s->inputFrame, nullptr);
  EXPECT_EQ(s->converter, nullptr);
  EXPECT_EQ(s->markers.count, 0u);
  EXPECT_FALSE(s->markers.current);
  EXPECT_EQ(s->markers.lastSeen, AV_NOPTS_VALUE);
  // frameMarkerApplies describes the open encoder and falls with it, whereas frameMarkerEnabled is
  // the host's setting and outlives the close.
  EXPECT_FALSE(s->frameMarkerApplies);
  EXPECT_TRUE(s->frameMarkerEnabled);
  // The options go, but the row, the encoder and the sample rate stay, so the stream can be
  // prepared again without a new selection.
  EXPECT_EQ(s->encoderOptions.Count(), 0);
  EXPECT_NE(s->selectedRow, nullptr);
  EXPECT_NE(s->encoder, nullptr);
  EXPECT_EQ(s->sampleRate, 44100);
  // This query and AddFrameMarker must both answer without a codec context: false here, and 0 for
  // a marker that is not taken even though markers are still enabled.
  EXPECT_FALSE(s->IsPlanarInput());
  EXPECT_EQ(s->AddFrameMarker(200, true), 0u);
  // Closing twice finds nothing to free.
  EXPECT_TRUE(s->CloseEncoder());
}

}  // namespace
