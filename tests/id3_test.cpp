// Timed ID3 metadata of MPEG transport streams: documents given to a UDP
// MPEG-TS stream are read back from the received transport stream as the
// ID3v2.3 tags a player finds in its timed-ID3 data stream.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ApiStream.h"
#include "support/FfTools.h"
#include "support/Id3Tags.h"
#include "support/LogCapture.h"
#include "support/TsPackets.h"
#include "support/UdpReceiver.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 1152;           // samples of one MPEG-1 Layer II frame
constexpr int64_t kFrameTicks = 2160;  // one frame at the transport stream's 90 kHz
constexpr int kPrivateStream1 = 0xBD;  // PES stream id of the timed-ID3 stream

// A document given to UpdateMetadata (none when null), then that many frames
// of audio pushed one per call.
struct Step {
  const char* document;
  int frames;
  bool reconnect = false;  // Connect again, without Close, before the step
};

struct Received {
  std::string failure;
  std::vector<bool> answers;  // of every UpdateMetadata, in order
  std::string bytes;          // what the receiver got
};

Received Failed(std::string what) {
  Received r;
  r.failure = std::move(what);
  return r;
}

// Streams mp2 at 48000 Hz to a receiver of its own, running the steps.
// `beforeConnect` is given before the settings are applied; `primeSamples`
// are pushed after them, before the connect.
Received Stream(int protocol, const std::vector<Step>& steps, const char* beforeConnect = nullptr,
                int primeSamples = 0) {
  UdpReceiver receiver;
  if (!receiver.Ok()) return Failed("no receiving socket");
  ApiStream s(protocol, "Id3");
  if (!s || !s.SetEncoder(ENCODER_MP2)) return Failed("SetEncoder: " + s.Status());
  Received r;
  if (beforeConnect) r.answers.push_back(s->UpdateMetadata(s.Handle(), beforeConnect));
  StreamSettings settings = LoopbackSettings(receiver.Port(), RATE_48K, 192000);
  settings.payloadSize = 1316;
  if (!s.Apply(settings)) return Failed("ApplySettings: " + s.Status());
  const StereoTone tone(kRate, kFrame);
  int64_t pts = 0;
  if (primeSamples > 0) {
    if (s.Push(tone.left.data(), tone.right.data(), primeSamples, pts) < 0)
      return Failed("PushAudio before Connect: " + s.Status());
    pts += primeSamples;
  }
  if (!s.Connect()) return Failed("Connect: " + s.Status());
  for (const Step& step : steps) {
    if (step.reconnect && !s.Connect()) return Failed("second Connect: " + s.Status());
    if (step.document) r.answers.push_back(s->UpdateMetadata(s.Handle(), step.document));
    for (int i = 0; i < step.frames; ++i, pts += kFrame)
      if (s.Push(tone.left.data(), tone.right.data(), kFrame, pts) < 0)
        return Failed("PushAudio: " + s.Status());
  }
  s.Close();
  receiver.Stop();
  r.bytes = receiver.Bytes();
  return r;
}

struct SentTag {
  int64_t pts;  // 90 kHz
  std::string bytes;
};

std::vector<SentTag> TimedId3Tags(const std::string& ts) {
  std::vector<SentTag> tags;
  for (const TsPes& pes : ScanTransportStream(ts).pes)
    if (pes.streamId == kPrivateStream1) tags.push_back({pes.pts, pes.payload});
  return tags;
}

int64_t FirstAudioPts(const std::string& ts) {
  for (const TsPes& pes : ScanTransportStream(ts).pes)
    if (pes.streamId == 0xC0) return pes.pts;
  return -1;
}

using Frames = std::vector<std::pair<std::string, std::string>>;

std::string Titles(const std::vector<SentTag>& tags) {
  std::string titles;
  for (const SentTag& t : tags)
    for (const auto& [id, text] : Id3Texts(ReadId3Tag(t.bytes)))
      if (id == "TIT2") titles += "[" + text + "]";
  return titles;
}

struct FrameCase {
  const char* name;
  const char* document;
  Frames frames;
};

TEST(TimedId3, DocumentsBecomeId3Frames) {
  const FrameCase cases[] = {
      {"artist and title",
       "<metadata><artist>Artist A</artist><title>Title T</title></metadata>",
       {{"TPE1", "Artist A"}, {"TIT2", "Title T"}}},
      {"only a compact song: it stands in as title",
       "<metadata><compact_song>Artist A - Title T</compact_song></metadata>",
       {{"TPE1", ""}, {"TIT2", "Artist A - Title T"}}},
      {"artist and compact song without title: the title stays empty",
       "<metadata><artist>Artist A</artist><compact_song>Artist A - Title T</compact_song></metadata>",
       {{"TPE1", "Artist A"}, {"TIT2", ""}}},
      {"the _id3 group's TIT2 and TALB come first, TPE1 still from artist",
       "<metadata><artist>Artist A</artist><title>Title T</title>"
       "<_id3><TIT2>Group title</TIT2><TALB>Album B</TALB></_id3></metadata>",
       {{"TIT2", "Group title"}, {"TALB", "Album B"}, {"TPE1", "Artist A"}}},
      {"the group's TPE1 wins; the artist still keeps the compact song out",
       "<metadata><artist>Artist A</artist><compact_song>Artist A - Title T</compact_song>"
       "<_id3><TPE1>Group artist</TPE1></_id3></metadata>",
       {{"TPE1", "Group artist"}, {"TIT2", ""}}},
      {"an empty _id3 child removes what an earlier one set",
       "<metadata><artist>Artist A</artist><title>Title T</title>"
       "<_id3><TALB>Album B</TALB><TCON>Jazz</TCON><TALB/></_id3></metadata>",
       {{"TCON", "Jazz"}, {"TPE1", "Artist A"}, {"TIT2", "Title T"}}},
      {"a later _id3 child replaces an earlier one",
       "<metadata><_id3><TALB>Album B</TALB><TALB>Album C</TALB></_id3></metadata>",
       {{"TALB", "Album C"}, {"TPE1", ""}, {"TIT2", ""}}},
      {"a lower-case identifier does not stand in for TPE1",
       "<metadata><artist>Artist A</artist><title>Title T</title><_id3><tpe1>Other</tpe1></_id3></metadata>",
       {{"TPE1", "Artist A"}, {"TIT2", "Title T"}}},
      {"a key that is no text frame becomes a user-defined text frame",
       "<metadata><title>Title T</title><_id3><station>Radio X</station></_id3></metadata>",
       {{"TXXX", std::string("station\0Radio X", 15)}, {"TPE1", ""}, {"TIT2", "Title T"}}},
      {"non-ASCII text",
       "<metadata><artist>Björk</artist><title>Jóga</title></metadata>",
       {{"TPE1", "Björk"}, {"TIT2", "Jóga"}}},
      {"CDATA text",
       "<metadata><title><![CDATA[A & B]]></title></metadata>",
       {{"TPE1", ""}, {"TIT2", "A & B"}}},
      {"a root of another name gives empty frames",
       "<song><artist>Artist A</artist><compact_song>Artist A - Title T</compact_song></song>",
       {{"TPE1", ""}, {"TIT2", ""}}},
      {"an empty text gives empty frames", "", {{"TPE1", ""}, {"TIT2", ""}}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = Stream(PROTOCOL_UDP_MPEGTS, {{c.document, 10}});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.answers, std::vector<bool>{true});
    const std::vector<SentTag> tags = TimedId3Tags(r.bytes);
    ASSERT_EQ(tags.size(), 1u);
    const Id3Tag tag = ReadId3Tag(tags[0].bytes);
    EXPECT_EQ(tag.failure, "");
    EXPECT_EQ(Id3Texts(tag), c.frames);
    EXPECT_EQ(tag.padding, 10u);
  }
}

// The bytes a player reads: ID3v2.3 header with syncsafe size, frames with
// plain 32-bit sizes, ISO-8859-1 for ASCII and UTF-16 with BOM otherwise.
TEST(TimedId3, TagBytesAreId3v23) {
  const Received plain =
      Stream(PROTOCOL_UDP_MPEGTS, {{"<metadata><artist>A</artist><title>T</title></metadata>", 5}});
  ASSERT_EQ(plain.failure, "");
  const std::vector<SentTag> plainTags = TimedId3Tags(plain.bytes);
  ASSERT_EQ(plainTags.size(), 1u);
  const std::string expected(
      "ID3\x03\x00\x00\x00\x00\x00\x24"
      "TPE1\x00\x00\x00\x03\x00\x00\x00"
      "A\x00"
      "TIT2\x00\x00\x00\x03\x00\x00\x00"
      "T\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
      46);
  EXPECT_EQ(plainTags[0].bytes, expected);

  const Received wide = Stream(PROTOCOL_UDP_MPEGTS, {{"<metadata><title>Jóga</title></metadata>", 5}});
  ASSERT_EQ(wide.failure, "");
  const std::vector<SentTag> wideTags = TimedId3Tags(wide.bytes);
  ASSERT_EQ(wideTags.size(), 1u);
  const Id3Tag tag = ReadId3Tag(wideTags[0].bytes);
  ASSERT_EQ(tag.failure, "");
  ASSERT_EQ(tag.frames.size(), 2u);
  EXPECT_EQ(tag.frames[1].id, "TIT2");
  EXPECT_EQ(tag.frames[1].body, std::string("\x01\xFF\xFE"
                                            "J\x00\xF3\x00g\x00"
                                            "a\x00\x00\x00",
                                            13));

  // 234 bytes after the header: 1 x 128 + 106 in syncsafe digits.
  const std::string longTitle(200, 'x');
  const std::string document = "<metadata><title>" + longTitle + "</title></metadata>";
  const Received big = Stream(PROTOCOL_UDP_MPEGTS, {{document.c_str(), 5}});
  ASSERT_EQ(big.failure, "");
  const std::vector<SentTag> bigTags = TimedId3Tags(big.bytes);
  ASSERT_EQ(bigTags.size(), 1u);
  EXPECT_EQ(bigTags[0].bytes.substr(0, 10), std::string("ID3\x03\x00\x00\x00\x00\x01\x6A", 10));
  EXPECT_EQ(ReadId3Tag(bigTags[0].bytes).failure, "");
}

TEST(TimedId3, OnlyDocumentsGoOutAndOnlyTheLastBeforeABlock) {
  // No document: the service entries of the header are not sent as a tag.
  const Received none = Stream(PROTOCOL_UDP_MPEGTS, {{nullptr, 20}});
  ASSERT_EQ(none.failure, "");
  EXPECT_GT(ScanTransportStream(none.bytes).pes.size(), 0u);
  EXPECT_EQ(TimedId3Tags(none.bytes).size(), 0u);

  const Received two = Stream(PROTOCOL_UDP_MPEGTS, {{nullptr, 10},
                                                    {"<metadata><title>First</title></metadata>", 0},
                                                    {"<metadata><title>Second</title></metadata>", 10}});
  ASSERT_EQ(two.failure, "");
  EXPECT_EQ(two.answers, (std::vector<bool>{true, true}));
  const std::vector<SentTag> tags = TimedId3Tags(two.bytes);
  EXPECT_EQ(Titles(tags), "[Second]");
  ASSERT_EQ(tags.size(), 1u);
  // It goes with the first packet after the hand-over, the eleventh.
  EXPECT_EQ(tags[0].pts - FirstAudioPts(two.bytes), 10 * kFrameTicks);

  // A document given before the connection waits for the first block.
  const Received early =
      Stream(PROTOCOL_UDP_MPEGTS, {{nullptr, 10}}, "<metadata><title>Early</title></metadata>");
  ASSERT_EQ(early.failure, "");
  EXPECT_EQ(early.answers, std::vector<bool>{true});
  const std::vector<SentTag> earlyTags = TimedId3Tags(early.bytes);
  EXPECT_EQ(Titles(earlyTags), "[Early]");
  ASSERT_EQ(earlyTags.size(), 1u);
  EXPECT_EQ(earlyTags[0].pts, FirstAudioPts(early.bytes));
}

// Hosts set the first title before they connect. Audio pushed before the
// connect (too little for a frame) takes the document over from the setter;
// the header must not swallow it. A second Connect builds the output anew and
// sends the last document again, since the receiver may be another one.
TEST(TimedId3, FirstDocumentSurvivesTheConnectAndAReconnect) {
  const char* title = "<metadata><title>First</title></metadata>";
  const Received primed = Stream(PROTOCOL_UDP_MPEGTS, {{nullptr, 10}}, title, 100);
  ASSERT_EQ(primed.failure, "");
  const std::vector<SentTag> tags = TimedId3Tags(primed.bytes);
  EXPECT_EQ(Titles(tags), "[First]");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].pts, FirstAudioPts(primed.bytes));

  const Received again = Stream(PROTOCOL_UDP_MPEGTS, {{title, 10}, {nullptr, 10, true}});
  ASSERT_EQ(again.failure, "");
  EXPECT_EQ(Titles(TimedId3Tags(again.bytes)), "[First][First]");
}

// 48000 Hz and 1152-sample packets: the countdown of 480000 - 1152 reaches
// -384 at packet 416, so the tag repeats with packet 417, not 416. A new
// document goes out at once and starts the count again.
TEST(TimedId3, TagRepeatsEvery417PacketsAtTenSeconds) {
  const Received r = Stream(PROTOCOL_UDP_MPEGTS, {{"<metadata><title>A</title></metadata>", 500},
                                                  {"<metadata><title>B</title></metadata>", 450}});
  ASSERT_EQ(r.failure, "");
  const std::vector<SentTag> tags = TimedId3Tags(r.bytes);
  EXPECT_EQ(Titles(tags), "[A][A][B][B]");
  ASSERT_EQ(tags.size(), 4u);
  const int64_t first = FirstAudioPts(r.bytes);
  EXPECT_EQ(tags[0].pts - first, 0);
  EXPECT_EQ(tags[1].pts - first, 417 * kFrameTicks);
  EXPECT_EQ(tags[2].pts - first, 500 * kFrameTicks);
  EXPECT_EQ(tags[3].pts - first, 917 * kFrameTicks);
}

// ffprobe finds the data stream and reads the tag as its packet.
TEST(TimedId3, FfprobeSeesTheTimedId3Stream) {
  const Received r =
      Stream(PROTOCOL_UDP_MPEGTS, {{"<metadata><artist>A</artist><title>T</title></metadata>", 20}});
  ASSERT_EQ(r.failure, "");
  const ProcessResult streams = RunProcess({"ffprobe", "-v", "error", "-i", "pipe:0", "-show_entries",
                                            "stream=codec_type,codec_name", "-of", "csv=p=0"},
                                           kToolSeconds, r.bytes);
  ASSERT_TRUE(streams.Ok()) << streams.Describe();
  // The program's streams come first, then the file's own.
  EXPECT_TRUE(streams.out.starts_with("mp2,audio\ntimed_id3,data\n")) << streams.out;
  const ProcessResult packets = RunProcess({"ffprobe", "-v", "error", "-i", "pipe:0", "-select_streams", "d",
                                            "-show_packets", "-show_data", "-of", "default=nw=1"},
                                           kToolSeconds, r.bytes);
  ASSERT_TRUE(packets.Ok()) << packets.Describe();
  // Debian's demuxer takes the first five bytes of every PES of the metadata
  // stream type for an access-unit header, so its packet starts after "ID3",
  // 3, 0: flags 0, the syncsafe size 36, then the TPE1 frame.
  EXPECT_EQ(ProbeValue(packets.out, "size"), "41");
  EXPECT_NE(packets.out.find("00000000: 0000 0000 2454 5045 3100 0000 0300 0000  ....$TPE1......."),
            std::string::npos)
      << packets.out;
}

// A plain payload carries no metadata: the notice comes once per stream and
// every document is answered true.
TEST(TimedId3, PlainUdpLogsTheNoticeOnce) {
  LogCapture log;
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.Ok());
  ApiStream s(PROTOCOL_UDP, "Plain");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  ASSERT_TRUE(s.Apply(LoopbackSettings(receiver.Port(), RATE_48K, 192000)));
  ASSERT_TRUE(s.Connect());
  const char* document = "<metadata><artist>A</artist><title>T</title></metadata>";
  EXPECT_TRUE(s->UpdateMetadata(s.Handle(), document));
  EXPECT_TRUE(s->UpdateMetadata(s.Handle(), document));
  const StereoTone tone(kRate, kFrame);
  EXPECT_GE(s.Push(tone.left.data(), tone.right.data(), kFrame, 0), 0);
  EXPECT_TRUE(s->UpdateMetadata(s.Handle(), ""));
  s.Close();
  std::vector<LogLineSeen> notices;
  for (const LogLineSeen& l : log.Lines())
    if (l.text.find("Metadata not implemented") != std::string::npos) notices.push_back(l);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].level, 3);
  EXPECT_EQ(notices[0].text, "Plain [udp mp2]: Metadata not implemented for udp");

  log.Clear();
  const Received ts = Stream(PROTOCOL_UDP_MPEGTS, {{document, 2}});
  ASSERT_EQ(ts.failure, "");
  EXPECT_FALSE(log.Contains("Metadata not implemented"));
}

}  // namespace
