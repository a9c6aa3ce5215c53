// The metadata document: parsed once, handed to the stream, and its one-line song title.
#include "core/Metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "support/TestStreamer.h"

namespace {

// Still lets the base class record the call before answering false, so a test can tell a document
// the stream turned down (metadataCalls goes up) from one the parser rejected (it stays at 0).
class RefusingStreamer : public TestStreamer {
 public:
  using TestStreamer::TestStreamer;
  bool SetMetadata(const pugi::xml_document* document) override {
    TestStreamer::SetMetadata(document);
    return false;
  }
};

TEST(UpdateMetadata, NoTextGivesTheStreamNoDocument) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would leave
  // the loop's list without a single deducible type.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    TestStreamer s(PROTOCOL_UDP, "m");
    // Preset so that the empty string checked below proves the call cleared the old song.
    s.compactSong = "stale";
    EXPECT_TRUE(UpdateMetadata(s, text));
    EXPECT_EQ(s.metadataCalls, 1);
    EXPECT_FALSE(s.sawDocument);
    EXPECT_EQ(s.compactSong, "");
  }
  // The stream's own answer is passed back both without a document and with a parsed one, and the
  // count of 2 shows that both calls reached it.
  RefusingStreamer r(PROTOCOL_UDP, "r");
  EXPECT_FALSE(UpdateMetadata(r, nullptr));
  EXPECT_FALSE(UpdateMetadata(r, "<metadata/>"));
  EXPECT_EQ(r.metadataCalls, 2);
}

TEST(UpdateMetadata, TextThatIsNotXmlIsRefusedAndReported) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong closing tag and a root left open give the same parser message; bare text fails for
  // want of an element.
  for (const Case& c :
       {Case{"<metadata><title>x</metadata>",
             "UpdateMetadata: cannot parse the metadata document: Start-end tags mismatch"},
        Case{"<metadata><title>x</title>",
             "UpdateMetadata: cannot parse the metadata document: Start-end tags mismatch"},
        Case{"just text", "UpdateMetadata: cannot parse the metadata document: No document element found"}}) {
    LogCapture log(3);
    TestStreamer s(PROTOCOL_UDP, "m");
    EXPECT_FALSE(UpdateMetadata(s, c.text));
    EXPECT_EQ(s.metadataCalls, 0);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].text, c.message);
    EXPECT_EQ(lines[0].level, 3);
  }
  // Below the warning threshold nothing is built or sent.
  LogCapture quiet(2);
  TestStreamer s(PROTOCOL_UDP, "m");
  EXPECT_FALSE(UpdateMetadata(s, "<metadata>"));
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST(UpdateMetadata, CompactSong) {
  struct Case {
    const char* text;
    const char* song;
  };
  // The song is the direct text of a compact_song right under the root, whatever the root is
  // called. Entities are decoded to UTF-8, so &#233; becomes C3 A9, while text inside a nested b
  // or next_song yields an empty song and still a true answer.
  const Case cases[] = {
      {"<metadata><title>T</title><compact_song>Artist - Title</compact_song></metadata>", "Artist - Title"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><compact_song>A</compact_song></metadata>", "A"},
      {"<song><compact_song>A</compact_song></song>", "A"},
      {"<metadata><compact_song><![CDATA[A & <B>]]></compact_song></metadata>", "A & <B>"},
      {"<metadata><compact_song>Caf&#233; &amp; Bar</compact_song></metadata>", "Caf\xC3\xA9 & Bar"},
      {"<metadata><compact_song><b>bold</b></compact_song></metadata>", ""},
      {"<metadata><compact_song/></metadata>", ""},
      {"<metadata><next_song><compact_song>Next</compact_song></next_song></metadata>", ""},
      {"<metadata/>", ""},
  };
  for (const Case& c : cases) {
    TestStreamer s(PROTOCOL_UDP, "m");
    EXPECT_TRUE(UpdateMetadata(s, c.text)) << c.text;
    EXPECT_TRUE(s.sawDocument) << c.text;
    EXPECT_EQ(s.compactSong, c.song) << c.text;
  }
  // A null document is valid input here and means no song.
  EXPECT_EQ(CStreamer::GetCompactSong(nullptr), "");
}

}  // namespace
