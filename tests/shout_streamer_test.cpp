// The Icecast and Shoutcast v1 streamer against scripted servers on 127.0.0.1,
// for what a real server cannot show: the exact requests the settings and the
// metadata documents turn into, the server's answer lines, time-outs, abort,
// refused texts and the congestion watch of the send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/StreamHandle.h"
#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"
#include "support/ShoutStreams.h"

namespace {

using Peer = ScriptedTcpServer::Peer;
using Script = ScriptedTcpServer::Script;

constexpr const char* kPassword = "hackme";
// "source:hackme"
constexpr const char* kAuthorization = "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n";
constexpr const char* kIcyAccepted = "OK2\r\nicy-caps:11\r\n\r\n";

Script Answer(std::string answer, std::string end = "\r\n\r\n") {
  return [answer, end](Peer& p) {
    if (p.ReadUntil(end)) p.Send(answer);
  };
}
Script AnswerAndHold(std::string answer, std::string end = "\r\n\r\n") {
  return [answer, end](Peer& p) {
    if (p.ReadUntil(end)) p.Send(answer);
    p.Hold();
  };
}
Script ReadAndHold(std::string end = "\r\n\r\n") {
  return [end](Peer& p) {
    p.ReadUntil(end);
    p.Hold();
  };
}
// An HTTP source connect without TLS: the first request learns that the
// server wants a login, the second one carries it.
std::vector<Script> HttpSourceAccepted() {
  return {Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), AnswerAndHold("HTTP/1.0 200 OK\r\n\r\n")};
}

std::string Host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A stream of `protocol` with `encoder`, applied against `port` with TLS off.
struct Source {
  Source(int protocol, int encoder, uint16_t port, int rateIndex = RATE_44K1, int bitrate = 128000,
         const char* name = "shout")
      : stream(protocol, name) {
    selected = stream.SetEncoder(encoder);
    settings = SourceSettings(port, "/live", kPassword, rateIndex, bitrate);
    settings.tlsVerify = 0;
  }
  bool Apply() { return selected && stream.Apply(settings); }
  bool Connect(int ms = 5000) {
    ConnectDeadline deadline(ms);
    return stream.Connect(&ConnectDeadline::Callback, &deadline);
  }
  bool UpdateMetadata(const char* document) { return stream->UpdateMetadata(stream.Handle(), document) != 0; }

  ApiStream stream;
  StreamSettings settings;
  bool selected = false;
};

// --- source requests ---------------------------------------------------------

TEST(ShoutStreamer, HttpSourceRequestCarriesTheSettings) {
  const struct {
    const char* name;
    int protocol, encoder, rateIndex, bitrate;
    const char* contentType;
    const char* audioInfo;
  } cases[] = {
      // The bitrate is announced in kilobits, truncated.
      {"mp3", PROTOCOL_ICECAST20, ENCODER_MP3, RATE_44K1, 96999, "audio/mpeg",
       "samplerate=44100;channels=2;bitrate=96"},
      {"aac", PROTOCOL_ICECAST2X, ENCODER_AAC, RATE_48K, 128000, "audio/aac",
       "samplerate=48000;channels=2;bitrate=128"},
      {"vorbis", PROTOCOL_ICECAST2X, ENCODER_VORBIS, RATE_44K1, 128000, "audio/ogg",
       "samplerate=44100;channels=2;bitrate=128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTcpServer server(HttpSourceAccepted());
    Source s(c.protocol, c.encoder, server.Port(), c.rateIndex, c.bitrate);
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    ASSERT_TRUE(s.Connect()) << s.stream.Status();
    EXPECT_EQ(s.stream.State(), STATE_CONNECTED);
    ASSERT_TRUE(server.WaitConnections(2));
    EXPECT_EQ(server.Received(1), std::string("SOURCE /live HTTP/1.0\r\n") + kAuthorization +
                                      Host(server.Port()) +
                                      "User-Agent: TALVEX Relay.WQ\r\n"
                                      "Content-Type: " +
                                      c.contentType +
                                      "\r\n"
                                      "ice-public: 1\r\n"
                                      "ice-name: Loopback Radio\r\n"
                                      "ice-description: Tones for the tests\r\n"
                                      "ice-genre: Test Tones\r\n"
                                      "ice-url: http://radio.invalid/loopback\r\n"
                                      "ice-audio-info: " +
                                      c.audioInfo + "\r\n\r\n");
    EXPECT_TRUE(s.stream.Close());
  }
}

TEST(ShoutStreamer, IcySourceRequestGoesToThePortAfterTheBasePort) {
  ScriptedTcpServer server({AnswerAndHold(kIcyAccepted, "\n\n")});
  Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_HEAAC, static_cast<uint16_t>(server.Port() - 1), RATE_48K, 64000);
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  ASSERT_TRUE(s.Connect()) << s.stream.Status();
  ASSERT_TRUE(server.WaitConnections(1));
  EXPECT_EQ(server.Received(0),
            "hackme\n"
            "icy-name:Loopback Radio\n"
            "icy-url:http://radio.invalid/loopback\n"
            "icy-irc:\n"
            "icy-aim:\n"
            "icy-icq:\n"
            "icy-pub:1\n"
            "icy-genre:Test Tones\n"
            "icy-br:64\n"
            "content-type:audio/aacp\n\n");
}

TEST(ShoutStreamer, EncodersOutsideTheProtocolAreRefused) {
  const struct {
    int protocol, encoder;
    bool accepted;
  } cases[] = {
      {PROTOCOL_SHOUTCAST_V1, ENCODER_HEAACV2, true},
      {PROTOCOL_SHOUTCAST_V1, ENCODER_OPUS, false},
      {PROTOCOL_ICECAST20, ENCODER_FLAC, true},
      {PROTOCOL_ICECAST2X, ENCODER_MP2, false},
  };
  for (const auto& c : cases) {
    ApiStream s(c.protocol, "mask");
    EXPECT_EQ(s.SetEncoder(c.encoder), c.accepted) << c.protocol << " " << c.encoder;
    if (!c.accepted) {
      EXPECT_EQ(s.Status(), "Encoder not supported with this protocol");
    }
  }
}

// --- texts that would break the request ----------------------------------------

TEST(ShoutStreamer, LineBreaksInRequestTextsAreRefusedAtPrepare) {
  const struct {
    int protocol;
    const char* field;
    void (*set)(StreamSettings&);
  } cases[] = {
      {PROTOCOL_ICECAST20, "mount", [](StreamSettings& s) { s.mount = "/live\r\nX-Injected: 1"; }},
      {PROTOCOL_ICECAST20, "agent", [](StreamSettings& s) { s.agent = "Agent\nX-Injected: 1"; }},
      {PROTOCOL_ICECAST2X, "name", [](StreamSettings& s) { s.name = "Radio\r"; }},
      {PROTOCOL_ICECAST2X, "genre", [](StreamSettings& s) { s.genre = "Rock\n"; }},
      {PROTOCOL_SHOUTCAST_V1, "url", [](StreamSettings& s) { s.url = "http://x/\r\nicy-pub:0"; }},
      {PROTOCOL_SHOUTCAST_V1, "description", [](StreamSettings& s) { s.description = "a\nb"; }},
      // The ICY request sends the password as a line of its own.
      {PROTOCOL_SHOUTCAST_V1, "password", [](StreamSettings& s) { s.password = "pw\nicy-pub:0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Source s(c.protocol, ENCODER_MP3, 8000);
    c.set(s.settings);
    EXPECT_FALSE(s.Apply());
    EXPECT_EQ(s.stream.State(), STATE_ENCODER_SET);
    EXPECT_EQ(s.stream.Status(), std::string("Line breaks are not allowed in the ") + c.field);
  }
  // Icecast sends the password only inside the Base64 login.
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, 8000);
  s.settings.password = "pw\nsecond line";
  EXPECT_TRUE(s.Apply()) << s.stream.Status();
}

// --- life cycle of the handle -----------------------------------------------------

TEST(ShoutStreamer, RepeatedApplySettingsKeepsTheHandle) {
  ScriptedTcpServer server({AnswerAndHold(kIcyAccepted, "\n\n")});
  Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, static_cast<uint16_t>(server.Port() - 1));
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  s.settings.name = "Second Name";
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  EXPECT_EQ(s.stream.State(), STATE_PREPARED);
  ASSERT_TRUE(s.Connect()) << s.stream.Status();
  ASSERT_TRUE(server.WaitConnections(1));
  EXPECT_NE(server.Received(0).find("icy-name:Second Name\n"), std::string::npos);
}

TEST(ShoutStreamer, CloseFreesTheHandleSoANewSelectionIsNeeded) {
  LogCapture log;
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, 8000, RATE_44K1, 128000, "cycle");
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  // Never connected: the library answers "not connected", which is no failure.
  EXPECT_TRUE(s.stream.Close());
  EXPECT_EQ(s.stream.State(), STATE_IDLE);
  EXPECT_FALSE(s.Apply());
  EXPECT_TRUE(log.Contains("cycle [icecast20 mp3]: Prepare: shout_set_format failed: -1"));
  ASSERT_TRUE(s.stream.SetEncoder(ENCODER_MP3));
  EXPECT_TRUE(s.Apply()) << s.stream.Status();
}

TEST(ShoutStreamer, ApplySettingsOnAConnectedStreamEndsTheOldConnection) {
  ScriptedTcpServer server({AnswerAndHold(kIcyAccepted, "\n\n"), AnswerAndHold(kIcyAccepted, "\n\n")});
  Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, static_cast<uint16_t>(server.Port() - 1));
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  ASSERT_TRUE(s.Connect()) << s.stream.Status();
  s.settings.name = "Second Name";
  EXPECT_TRUE(s.Apply()) << s.stream.Status();
  EXPECT_EQ(s.stream.State(), STATE_PREPARED);
  EXPECT_EQ(s.stream.Status(), "");
  ASSERT_TRUE(s.Connect()) << s.stream.Status();
  ASSERT_TRUE(server.WaitConnections(2));
  EXPECT_NE(server.Received(1).find("icy-name:Second Name\n"), std::string::npos);
  ASSERT_EQ(s.stream->StartStreaming(s.stream.Handle()), STATE_CONNECTED);
  const StereoTone tone(44100, 44100 / 4);
  EXPECT_EQ(PushTone(s.stream, tone, 44100, 1152, false), 0) << s.stream.Status();

  // Refused settings leave no encoder, so there is nothing to connect.
  s.settings.name = "Third\nName";
  EXPECT_FALSE(s.Apply());
  EXPECT_FALSE(s.Connect());
  EXPECT_EQ(s.stream.State(), STATE_PREPARE_FAILED);
  EXPECT_EQ(s.stream.Status(), "Stream is not prepared");
  EXPECT_FALSE(server.WaitConnections(3, 200));
}

TEST(ShoutStreamer, TitleUpdatesWhileTheDrivingThreadSetsTheStreamUp) {
  // Nothing listens: every title request fails at once, so the two threads meet often.
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, ScriptedTcpServer::UnusedPort());
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  std::atomic<bool> done{false};
  std::atomic<int> updates{0};
  std::thread titles([&] {
    while (!done) {
      s.UpdateMetadata("<metadata><compact_song>x</compact_song></metadata>");
      ++updates;
    }
  });
  int applied = 0;
  for (int i = 0; i < 100; ++i) {
    applied += s.stream.SetEncoder(i % 2 ? ENCODER_MP3 : ENCODER_AAC) && s.Apply();
  }
  done = true;
  titles.join();
  EXPECT_EQ(applied, 100);
  EXPECT_GT(updates, 0);
}

// Whether the last Ogg page in the bytes is marked as the end of its stream.
bool EndsWithLastOggPage(const std::string& bytes) {
  const size_t page = bytes.rfind("OggS");
  return page != std::string::npos && page + 5 < bytes.size() && (bytes[page + 5] & 0x04) != 0;
}

// The ways a host ends a stream's connection.
struct StreamEnd {
  const char* name;
  bool (*end)(ApiStream&);
};
const StreamEnd kStreamEnds[] = {
    {"close", [](ApiStream& s) { return s.Close(); }},
    // A new selection ends the old stream before it lets go of its handle.
    {"new encoder", [](ApiStream& s) { return s.SetEncoder(ENCODER_MP3) && s.State() == STATE_ENCODER_SET; }},
};

TEST(ShoutStreamer, OggStreamEndsWithItsLastPageOnTheConnectionItBelongsTo) {
  for (const auto& c : kStreamEnds) {
    SCOPED_TRACE(c.name);
    ScriptedTcpServer server({Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), [](Peer& p) {
                                if (p.ReadUntil("\r\n\r\n")) p.Send("HTTP/1.0 200 OK\r\n\r\n");
                                p.ReadUntilClosed(10000);
                              }});
    Source s(PROTOCOL_ICECAST2X, ENCODER_VORBIS, server.Port());
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    ASSERT_TRUE(s.Connect()) << s.stream.Status();
    ASSERT_EQ(s.stream->StartStreaming(s.stream.Handle()), STATE_CONNECTED);
    const StereoTone tone(44100, 44100);
    ASSERT_EQ(PushTone(s.stream, tone, 44100, 4096, false), 0) << s.stream.Status();
    EXPECT_TRUE(c.end(s.stream));
    EXPECT_EQ(s.stream.Status(), "");
    // The server thread may still be reading what was sent before the close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!EndsWithLastOggPage(server.Received(1)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(server.Received(1).find("OggS"), std::string::npos);
    EXPECT_TRUE(EndsWithLastOggPage(server.Received(1)));
  }
}

// --- connect ------------------------------------------------------------------------

TEST(ShoutStreamer, ServerThatNeverAnswersIsAConnectTimeOut) {
  ScriptedTcpServer server({ReadAndHold("\n\n")});
  Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, static_cast<uint16_t>(server.Port() - 1));
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  ConnectDeadline deadline(300);
  EXPECT_FALSE(s.stream.Connect(&ConnectDeadline::Callback, &deadline));
  EXPECT_EQ(s.stream.State(), STATE_FAILED);
  EXPECT_EQ(s.stream.Status(), "connect time-out");
  EXPECT_GT(deadline.polls, 0);
  EXPECT_EQ(deadline.finalQuestions, 1);
}

// A Shoutcast v1 server that ends the connection without a word to the
// request gave no answer: that is no refused login.
TEST(ShoutStreamer, ServerThatClosesBeforeAnsweringIsToldApart) {
  const struct {
    const char* what;
    ScriptedTcpServer::Script script;
    const char* status;
  } cases[] = {
      {"closes after the request", [](Peer& p) { p.ReadUntil("\n\n"); },
       "Server closed the connection before answering"},
      {"refuses the password", Answer("invalid password\r\n", "\n\n"), "Login failed"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server({c.script});
    Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, static_cast<uint16_t>(server.Port() - 1));
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    ConnectDeadline deadline(5000);
    EXPECT_FALSE(s.stream.Connect(&ConnectDeadline::Callback, &deadline)) << c.what;
    EXPECT_EQ(s.stream.State(), STATE_FAILED) << c.what;
    EXPECT_EQ(s.stream.Status(), c.status) << c.what;
  }
}

TEST(ShoutStreamer, RefusedConnectsAreLoggedOnceUntilTheNextPrepare) {
  LogCapture log;
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, ScriptedTcpServer::UnusedPort(), RATE_44K1, 128000, "refused");
  // An address that is no IPv4 address cannot be bound: the open fails at once.
  s.settings.localAddress = "127.0.0";
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  const std::string line = "refused [icecast20 mp3]: shout_open connection failed -2 (Couldn't connect)";
  auto reports = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.text == line;
    return n;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.stream.State(), STATE_FAILED);
    EXPECT_EQ(s.stream.Status(), "Couldn't connect");
  }
  EXPECT_EQ(reports(), 1);
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  EXPECT_FALSE(s.Connect());
  EXPECT_EQ(reports(), 2);
}

// --- metadata requests --------------------------------------------------------------

TEST(ShoutStreamer, MetadataDocumentsBecomeTheseRequests) {
  const struct {
    const char* name;
    int protocol;
    const char* document;
    const char* query;  // what follows the path and "?mode=updinfo&"
  } cases[] = {
      {"icecast20 song", PROTOCOL_ICECAST20,
       "<metadata><compact_song>Artist - Title</compact_song></metadata>",
       "mount=%2flive&song=Artist%20%2d%20Title&charset=UTF%2d8"},
      {"icecast2x song", PROTOCOL_ICECAST2X,
       "<metadata><compact_song>Artist - Title</compact_song></metadata>",
       "mount=%2flive&song=Artist%20%2d%20Title&charset=UTF%2d8"},
      {"icecast without song", PROTOCOL_ICECAST20, "<metadata/>", "mount=%2flive&song=%20&charset=UTF%2d8"},
      {"utf-8 song", PROTOCOL_ICECAST20, "<metadata><compact_song>Motörhead</compact_song></metadata>",
       "mount=%2flive&song=Mot%c3%b6rhead&charset=UTF%2d8"},
      // Bytes that are no UTF-8 go out as U+FFFD, so the server keeps the rest of the title.
      {"invalid utf-8 song", PROTOCOL_ICECAST20,
       "<metadata><compact_song>Mot\xf6rhead \xc3-</compact_song></metadata>",
       "mount=%2flive&song=Mot%ef%bf%bdrhead%20%ef%bf%bd%2d&charset=UTF%2d8"},
      {"invalid utf-8 in a group", PROTOCOL_ICECAST2X,
       "<metadata><_ice><title>T\xff</title><artist>\xe2\x82</artist></_ice></metadata>",
       "mount=%2flive&title=T%ef%bf%bd&artist=%ef%bf%bd&charset=UTF%2d8"},
      {"invalid utf-8 for shoutcast v1", PROTOCOL_SHOUTCAST_V1,
       "<metadata><compact_song>A\x80"
       "B</compact_song></metadata>",
       "pass=hackme&song=A%ef%bf%bdB"},
      {"icecast2x group", PROTOCOL_ICECAST2X,
       "<metadata><_ice><title>T</title><artist>A</artist><empty/></_ice></metadata>",
       "mount=%2flive&title=T&artist=A&charset=UTF%2d8"},
      {"icecast2x group with charset", PROTOCOL_ICECAST2X,
       "<metadata><_ice><title>T</title><charset>ISO-8859-1</charset></_ice></metadata>",
       "mount=%2flive&title=T&charset=ISO%2d8859%2d1"},
      {"icecast2x older group name", PROTOCOL_ICECAST2X,
       "<metadata><_icecast2><title>T</title><title>U</title></_icecast2></metadata>",
       "mount=%2flive&title=T&title=U&charset=UTF%2d8"},
      {"icecast20 ignores the group", PROTOCOL_ICECAST20,
       "<metadata><_icecast2><title>T</title></_icecast2><compact_song>S</compact_song></metadata>",
       "mount=%2flive&song=S&charset=UTF%2d8"},
      {"shoutcast v1 without song", PROTOCOL_SHOUTCAST_V1, "<metadata/>", "pass=hackme&song="},
      {"shoutcast v1 song", PROTOCOL_SHOUTCAST_V1,
       "<metadata><compact_song>A &amp; B</compact_song></metadata>", "pass=hackme&song=A%20%26%20B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\n\r\n")});
    Source s(c.protocol, ENCODER_MP3, server.Port());
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    EXPECT_TRUE(s.UpdateMetadata(c.document));
    ASSERT_TRUE(server.WaitConnections(1));
    std::string expected;
    if (c.protocol == PROTOCOL_SHOUTCAST_V1)
      expected = std::string("GET /admin.cgi?mode=updinfo&") + c.query +
                 " HTTP/1.0\r\nUser-Agent: TALVEX Relay.WQ (Mozilla compatible)\r\n" + Host(server.Port()) +
                 "\r\n";
    else
      expected =
          std::string(c.protocol == PROTOCOL_ICECAST2X ? "GET /admin/metadata.xsl" : "GET /admin/metadata") +
          "?mode=updinfo&" + c.query + " HTTP/1.0\r\nUser-Agent: TALVEX Relay.WQ\r\n" + Host(server.Port()) +
          kAuthorization + "\r\n";
    EXPECT_EQ(server.Received(0), expected);
  }
}

TEST(ShoutStreamer, GroupWithoutTextsSendsNothing) {
  ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\n\r\n")});
  Source s(PROTOCOL_ICECAST2X, ENCODER_MP3, server.Port());
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  EXPECT_FALSE(s.UpdateMetadata("<metadata><_ice><title/><artist></artist></_ice></metadata>"));
  EXPECT_FALSE(server.WaitConnections(1, 200));
}

TEST(ShoutStreamer, ServerAnswerDecidesTheMetadataResult) {
  const struct {
    int protocol;
    Script script;
    bool accepted;
    const char* logged;  // the failure line after the log prefix
  } cases[] = {
      {PROTOCOL_ICECAST20, Answer("HTTP/1.0 200 OK\r\n\r\n"), true, nullptr},
      {PROTOCOL_ICECAST2X, Answer("ICY 200 OK\r\n\r\n"), true, nullptr},
      {PROTOCOL_ICECAST20, Answer("HTTP/1.0 401 Unauthorized\r\n\r\n"), false,
       ": shout_set_metadata failed -3 (Login failed), server answer: HTTP/1.0 401 Unauthorized"},
      {PROTOCOL_SHOUTCAST_V1, Answer("HTTP/1.0 403 Forbidden\r\n\r\n"), false,
       ": shout_set_metadata failed -3 (Login failed), server answer: HTTP/1.0 403 Forbidden"},
      {PROTOCOL_ICECAST20, Answer("HTTP/1.0 302 Found\r\n\r\n"), false,
       ": shout_set_metadata failed -6 (Metadata update refused), server answer: HTTP/1.0 302 Found"},
      {PROTOCOL_ICECAST20, Answer("Welcome\r\n\r\n"), false,
       ": shout_set_metadata failed -6 (Metadata update refused), server answer: Welcome"},
      // A Shoutcast v1 server may close without a word after taking the update.
      {PROTOCOL_SHOUTCAST_V1, [](Peer& p) { p.ReadUntil("\r\n\r\n"); }, true, nullptr},
      {PROTOCOL_ICECAST20, [](Peer& p) { p.ReadUntil("\r\n\r\n"); }, false,
       ": shout_set_metadata failed -4 (Socket error), server answer: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "accepted");
    LogCapture log;
    ScriptedTcpServer server({c.script});
    Source s(c.protocol, ENCODER_MP3, server.Port());
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    EXPECT_EQ(s.UpdateMetadata("<metadata><compact_song>x</compact_song></metadata>"), c.accepted);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
}

TEST(ShoutStreamer, MetadataBeforeTheSettingsIsRefused) {
  LogCapture log;
  ScriptedTcpServer server({Answer("HTTP/1.0 200 OK\r\n\r\n")});
  ApiStream noEncoder(PROTOCOL_ICECAST20, "early");
  EXPECT_FALSE(noEncoder->UpdateMetadata(noEncoder.Handle(), "<metadata/>"));
  // With a handle but neither mount nor password the request cannot be built.
  ApiStream unset(PROTOCOL_ICECAST20, "early");
  ASSERT_TRUE(unset.SetEncoder(ENCODER_MP3));
  EXPECT_FALSE(unset->UpdateMetadata(unset.Handle(), "<metadata/>"));
  int refusals = 0;
  for (const auto& l : log.Lines())
    refusals += l.text.find(": shout_set_metadata failed -1 (Nonsensical arguments)") != std::string::npos;
  EXPECT_EQ(refusals, 2);
  EXPECT_FALSE(server.WaitConnections(1, 200));
}

TEST(ShoutStreamer, SilentServerEndsTheMetadataRequest) {
  LogCapture log;
  ScriptedTcpServer server({ReadAndHold()});
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, server.Port());
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  EXPECT_FALSE(s.UpdateMetadata("<metadata><compact_song>x</compact_song></metadata>"));
  EXPECT_TRUE(log.Contains(": shout_set_metadata failed -4 (Socket error), server answer: no answer"));
}

// Starts a title update on a thread of its own and waits until the server,
// which holds the request unanswered, has all of it.
std::future<bool> HangingTitleUpdate(Source& s, ScriptedTcpServer& server) {
  auto update = std::async(std::launch::async, [&s] {
    return s.UpdateMetadata("<metadata><compact_song>x</compact_song></metadata>");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Received(0).find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return update;
}

TEST(ShoutStreamer, AbortEndsABlockedMetadataRequest) {
  LogCapture log;
  ScriptedTcpServer server({ReadAndHold()});
  Source s(PROTOCOL_ICECAST20, ENCODER_MP3, server.Port());
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  const auto start = std::chrono::steady_clock::now();
  auto update = HangingTitleUpdate(s, server);
  ASSERT_TRUE(server.WaitConnections(1, 0));
  s.stream.Handle()->streamer->Abort();
  EXPECT_FALSE(update.get());
  // Ended by the abort, not by the request's five-second receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(log.Contains(": shout_set_metadata failed -4 (Socket error), server answer: no answer"));
}

TEST(ShoutStreamer, EndingTheStreamDoesNotWaitForAHangingTitleRequest) {
  for (const auto& c : kStreamEnds) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedTcpServer server({ReadAndHold()});
    Source s(PROTOCOL_ICECAST20, ENCODER_MP3, server.Port());
    ASSERT_TRUE(s.Apply()) << s.stream.Status();
    auto update = HangingTitleUpdate(s, server);
    ASSERT_TRUE(server.WaitConnections(1, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.end(s.stream));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(update.get());
    // Not held until the request's own five-second receive time-out.
    EXPECT_LT(took, std::chrono::seconds(4))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(log.Contains(": shout_set_metadata failed -4 (Socket error), server answer: no answer"));
  }
}

// --- congestion -----------------------------------------------------------------------

// An ICY server whose reading the test turns off and on.
class ThrottledIcyServer {
 public:
  ThrottledIcyServer() : server_({[this](Peer& p) { Serve(p); }}, 0, 8, /*receiveBuffer=*/4096) {}
  uint16_t SourcePort() const { return static_cast<uint16_t>(server_.Port() - 1); }
  std::atomic<bool> reading{true};

 private:
  void Serve(Peer& p) {
    if (!p.ReadUntil("\n\n")) return;
    p.Send(kIcyAccepted);
    while (!p.Stopping()) {
      if (!reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pollfd fd{p.Fd(), POLLIN, 0};
      if (poll(&fd, 1, 5) <= 0) continue;
      char buffer[65536];
      if (recv(p.Fd(), buffer, sizeof buffer, 0) <= 0) return;
    }
  }
  ScriptedTcpServer server_;
};

TEST(ShoutStreamer, FullSendQueueCongestsRecoversAndFinallyFails) {
  LogCapture log;
  ThrottledIcyServer server;
  Source s(PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, server.SourcePort(), RATE_44K1, 320000, "ovl");
  ASSERT_TRUE(s.Apply()) << s.stream.Status();
  ASSERT_TRUE(s.Connect()) << s.stream.Status();
  ASSERT_EQ(s.stream->StartStreaming(s.stream.Handle()), STATE_CONNECTED);

  const StereoTone tone(44100, 1152);
  int64_t pts = 0;
  // Pushes blocks until the state reads `target` or the bound of audio is spent.
  auto pushUntil = [&](int target, int maxBlocks, int pauseMs) {
    for (int i = 0; i < maxBlocks && s.stream.State() != target; ++i) {
      if (s.stream.Push(tone.left.data(), tone.right.data(), 1152, pts) < 0) break;
      pts += 1152;
      if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return s.stream.State();
  };
  constexpr int kBound = 20000;  // about eight minutes of audio

  server.reading = false;
  EXPECT_EQ(pushUntil(STATE_CONGESTED, kBound, 0), STATE_CONGESTED) << s.stream.Status();
  server.reading = true;
  EXPECT_EQ(pushUntil(STATE_STREAMING, kBound, 1), STATE_STREAMING) << s.stream.Status();
  server.reading = false;
  EXPECT_EQ(pushUntil(STATE_FAILED, kBound, 0), STATE_FAILED);
  // The host is told that the send failed, and why.
  EXPECT_EQ(s.stream.Status(), "Failed to send data: shout overflow buffers");
  EXPECT_TRUE(log.Contains("ovl [shoutcast_v1 mp3]: shout_send overflow buffers"));
  server.reading = true;
  EXPECT_TRUE(s.stream.Close());
}

}  // namespace
