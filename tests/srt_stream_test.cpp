// SRT and SRT MPEG-TS streams sent on loopback to real listeners, as a host
// drives them through the operation table: srt-live-transmit records the bytes
// for Debian's ffprobe and ffmpeg, ffmpeg's own listener reports the stream id,
// and pass phrases and time-outs decide the connect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mux/StreamerMux.h"
#include "support/ApiStream.h"
#include "support/FfTools.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/SrtListener.h"
#include "support/ToneRuns.h"

namespace {

using Program = SrtListener::Program;

struct Sent : ToneSent {
  std::string listenerLog;
};

// Streams `seconds` of tone, paced in real time or else in one burst, to a
// listener of its own, and closes right after the last push.
Sent StreamTone(int protocol, int kind, int rateIndex, int bitrate, double seconds, const Adjust& adjust = {},
                Program program = Program::kLiveTransmit, const std::string& listenerQuery = "",
                bool paced = true) {
  SrtListener listener(program, listenerQuery);
  if (!listener.WaitBound()) return Failed<Sent>("listener did not start: " + listener.Log());
  ApiStream s(protocol, "Srt");
  StreamSettings settings = LoopbackSettings(listener.Port(), rateIndex, bitrate);
  settings.mount = "feed";
  Sent r;
  if (!SendTone(s, kind, rateIndex, settings, adjust, seconds, paced, r)) return r;
  if (!listener.Finish()) return Failed<Sent>("listener did not end at the disconnect: " + listener.Log());
  r.bytes = listener.Bytes();
  r.listenerLog = listener.Log();
  return r;
}

const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {PROTOCOL_SRT, ENCODER_MP3, RATE_44K1, 44100, CHANNELS_STEREO, 128000, "mp3"},
      {PROTOCOL_SRT, ENCODER_AAC, RATE_48K, 48000, CHANNELS_STEREO, 128000, "aac"},
      {PROTOCOL_SRT, ENCODER_HEAAC, RATE_44K1, 44100, CHANNELS_STEREO, 64000, "aac"},
      {PROTOCOL_SRT, ENCODER_HEAACV2, RATE_48K, 48000, CHANNELS_STEREO, 48000, "aac"},
      {PROTOCOL_SRT, ENCODER_FLAC, RATE_32K, 32000, CHANNELS_MONO, 0, "flac"},
      {PROTOCOL_SRT, ENCODER_MP2, RATE_48K, 48000, CHANNELS_STEREO, 192000, "mp2"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_MP3, RATE_48K, 48000, CHANNELS_STEREO, 128000, "mp3"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_AAC, RATE_44K1, 44100, CHANNELS_STEREO, 128000, "aac"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_HEAAC, RATE_48K, 48000, CHANNELS_STEREO, 64000, "aac"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_HEAACV2, RATE_44K1, 44100, CHANNELS_STEREO, 48000, "aac"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_OPUS, RATE_48K, 48000, CHANNELS_STEREO, 96000, "opus"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_MP2, RATE_32K, 32000, CHANNELS_MONO, 128000, "mp2"},
      {PROTOCOL_SRT_MPEGTS, ENCODER_SMPTE302M, RATE_48K, 48000, CHANNELS_STEREO, 0, "s302m"},
  };
  return cases;
}

TEST(SrtReceive, EveryKindDecodesAtItsRate) {
  const auto& cases = KindCases();
  ExpectEveryKindCovered(cases, {PROTOCOL_SRT, PROTOCOL_SRT_MPEGTS});

  // Plain payloads get time stamps too, or the media library makes some up
  // and warns (once per process, as CTest runs this test).
  LogCapture log(3);
  const std::vector<KindResult> results = StreamEveryKind(cases, [](const KindCase& c) -> ToneSent {
    return StreamTone(c.protocol, c.kind, c.rateIndex, c.bitrate, 2.0,
                      [&](StreamSettings& s) { s.channelMode = c.channelMode; });
  });
  EXPECT_FALSE(log.Contains("Encoder did not produce proper pts"));

  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    SCOPED_TRACE(Name(c));
    const KindResult& r = results[i];
    ASSERT_NO_FATAL_FAILURE(ExpectDecodesAsTheCase(c, r));
    EXPECT_LE(r.decode.samples, r.sent.pushed);
    // All but the encoder's delay and its unfinished frames (up to four MP3
    // frames): Close lets what is still in flight reach the listener.
    EXPECT_GE(r.decode.samples, r.sent.pushed - 4 * r.sent.frameSize);
  }
}

// A Close right after the last push, paced or in one burst, still lets
// everything reach the listener: 3 s of MP3 at 192 kbit/s are 125 frames of
// 576 bytes.
TEST(SrtClose, WhatWasPushedArrivesWhole) {
  struct Case {
    const char* what;
    int protocol;
    bool paced;
  };
  const std::vector<Case> cases = {
      {"srt, paced", PROTOCOL_SRT, true},
      {"srt, burst", PROTOCOL_SRT, false},
      {"srt_mpegts, burst", PROTOCOL_SRT_MPEGTS, false},
  };
  std::vector<std::function<Sent()>> jobs;
  for (const Case& c : cases)
    jobs.push_back([&c] {
      return StreamTone(c.protocol, ENCODER_MP3, RATE_48K, 192000, 3.0, {}, Program::kLiveTransmit, "",
                        c.paced);
    });
  const std::vector<Sent> results = RunAll(jobs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Sent& r = results[i];
    ASSERT_EQ(r.failure, "");
    if (cases[i].protocol == PROTOCOL_SRT) {
      EXPECT_GE(r.bytes.size(), 72000u - 2 * 576);
    }
    const DecodedAudio decoded = DecodeAudio(r.bytes);
    EXPECT_TRUE(decoded.process.Ok()) << decoded.process.Describe();
    EXPECT_GE(decoded.samples, r.pushed - 4 * r.frameSize);
  }
}

// The payload size is an option the SRT protocol takes (nothing is reported
// unused) and the transport stream still arrives whole.
TEST(SrtReceive, PayloadSizeTakenByTheProtocol) {
  LogCapture log(7);
  const Sent r = StreamTone(PROTOCOL_SRT_MPEGTS, ENCODER_AAC, RATE_48K, 128000, 1.0,
                            [](StreamSettings& s) { s.payloadSize = 188; });
  ASSERT_EQ(r.failure, "");
  EXPECT_TRUE(log.Contains("Srt [srt_mpegts aac]: Limit payload size to 188"));
  EXPECT_FALSE(log.Contains("some options where not used"));
  const DecodedAudio d = DecodeAudio(r.bytes);
  EXPECT_TRUE(d.process.Ok()) << d.process.Describe();
  EXPECT_GE(d.samples, 48000u / 4);
}

// The pass phrase goes to the listener in the query and keys the stream: the
// same phrase (with characters the query has to encode) gives a stream that
// decodes, any other phrase, or none, is refused by the listener.
TEST(SrtPassPhrase, MatchStreamsMismatchFailsTheConnect) {
  struct Case {
    const char* name;
    const char* listenerPhrase;  // null: no encryption
    const char* streamPhrase;    // null: none
    bool connects;
    const char* reason;  // the SRT library's line about the refusal
    const char* status;  // of the refusal; it used to be "Input/output error" for each
  };
  const char* oneSide = "the SRT listener refused the stream: only one side has a pass phrase";
  const Case cases[] = {
      {"same phrase", "a+b c=d%e!f", "a+b c=d%e!f", true, nullptr, nullptr},
      {"other phrase", "0123456789", "9876543210", false,
       "SRT: processAsyncConnectRequest: REJECT reported from HS processing: Incorrect passphrase - "
       "not processing further",
       "the SRT listener refused the pass phrase"},
      {"listener wants one", "0123456789", nullptr, false,
       "SRT: processAsyncConnectRequest: REJECT reported from HS processing: Password required or "
       "unexpected - not processing further",
       oneSide},
      {"listener has none", nullptr, "0123456789", false,
       "SRT: processAsyncConnectRequest: REJECT reported from HS processing: Password required or "
       "unexpected - not processing further",
       oneSide},
  };
  struct Result {
    bool connected = false;
    int state = -1;
    std::string status;
    std::string bytes;
    std::vector<LogLineSeen> log;
  };
  // One after the other: the library's lines name no stream.
  std::vector<Result> results;
  for (const Case& c : cases)
    results.push_back([&c] {
      Result r;
      // srt-live-transmit takes its URL options as they are written.
      std::string query;
      if (c.listenerPhrase) query = std::string("&passphrase=") + c.listenerPhrase;
      SrtListener listener(Program::kLiveTransmit, query);
      if (!listener.WaitBound()) return r;
      ApiStream s(PROTOCOL_SRT_MPEGTS, "Phrase");
      if (!s.SetEncoder(ENCODER_MP2)) return r;
      StreamSettings settings = LoopbackSettings(listener.Port());
      settings.mount = "feed";
      settings.password = c.streamPhrase;
      if (!s.Apply(settings)) return r;
      LogCapture log(3);
      r.connected = s.Connect();
      r.log = log.Lines();
      r.state = s.State();
      r.status = s.Status();
      if (r.connected) {
        StereoTone tone(48000, 48000);
        PushTone(s, tone, 48000, 960, true);
        s.Close();
        listener.Finish();
        r.bytes = listener.Bytes();
      }
      return r;
    }());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.connected, c.connects);
    if (c.connects) {
      const ProbedAudio probe = ProbeAudio(r.bytes);
      EXPECT_EQ(probe.codec, "mp2") << probe.process.Describe();
    } else {
      EXPECT_EQ(r.state, STATE_FAILED);
      EXPECT_EQ(r.status, c.status);
      bool seen = false;
      for (const LogLineSeen& l : r.log)
        if (l.text == c.reason) {
          seen = true;
          EXPECT_EQ(l.level, 3 | 256) << "a warning of the data logger";
        }
      EXPECT_TRUE(seen) << c.reason;
      // The connect failure line of the media library names the URL.
      if (c.streamPhrase) {
        for (const LogLineSeen& l : r.log)
          EXPECT_EQ(l.text.find(c.streamPhrase), std::string::npos) << l.text;
      }
    }
  }
}

// The stream id arrives as the host gave it, also with the characters that
// the query has to encode; ffmpeg's listener logs what it accepted.
TEST(SrtStreamId, ReachesTheListener) {
  const char* ids[] = {"live/feed1", "#!::r=live/a+b&c,m=publish", "name with blanks"};
  std::vector<std::function<Sent()>> jobs;
  for (const char* id : ids)
    jobs.push_back([id] {
      return StreamTone(
          PROTOCOL_SRT, ENCODER_MP3, RATE_44K1, 128000, 0.5, [id](StreamSettings& s) { s.mount = id; },
          Program::kFfmpeg);
    });
  const std::vector<Sent> results = RunAll(jobs);
  for (size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_EQ(results[i].failure, "");
    const std::string line =
        std::string("accept streamid [") + ids[i] + "], length " + std::to_string(std::string(ids[i]).size());
    EXPECT_NE(results[i].listenerLog.find(line), std::string::npos) << results[i].listenerLog;
  }
}

// A bare IPv6 literal as host used to fail the connect with "Invalid argument".
TEST(SrtConnect, BareIpv6HostReachesTheListener) {
  SrtListener listener(Program::kLiveTransmit, "", true);
  ASSERT_TRUE(listener.WaitBound()) << listener.Log();
  ApiStream s(PROTOCOL_SRT_MPEGTS, "Ipv6");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  StreamSettings settings = LoopbackSettings(listener.Port());
  settings.host = "::1";
  settings.mount = "feed";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();
  StereoTone tone(48000, 48000 / 2);
  EXPECT_GE(PushTone(s, tone, 48000, 960, true), 0) << s.Status();
  s.Close();
  EXPECT_TRUE(listener.Finish()) << listener.Log();
  const ProbedAudio probe = ProbeAudio(listener.Bytes());
  EXPECT_EQ(probe.codec, "mp2") << probe.process.Describe();
}

// Nobody listens: the host's callback ends the wait ("connect time-out"), or,
// when it never answers true, the SRT connect gives up by itself and says why
// (its status used to be a bare "Input/output error").
TEST(SrtConnect, NoListenerUnderTheHostCallback) {
  struct Case {
    int answer;
    const char* status;  // before the port
  };
  const Case cases[] = {{1, "connect time-out"},
                        {0, "Connection not set up, reject reason: Connection timeout (peer 127.0.0.1:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ApiStream s(PROTOCOL_SRT, "Nobody");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
    const uint16_t port = FreeUdpPort();
    StreamSettings settings = LoopbackSettings(port, RATE_44K1);
    settings.mount = "feed";
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    HostTimeout timeout;
    timeout.answer = c.answer;
    EXPECT_FALSE(s.Connect(HostTimeout::Callback, &timeout));
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), c.answer ? std::string(c.status) : c.status + std::to_string(port) + ")");
    EXPECT_GE(timeout.calls, 1);
    EXPECT_EQ(timeout.lastPolling, 0) << "the last question is the connect's own";
  }
}

// A listener that goes away while audio flows fails the stream with the
// words hosts know and the reason (it used to be "Unknown error occurred").
TEST(SrtListenerGone, FailsTheStreamWithItsReason) {
  SrtListener listener(Program::kLiveTransmit);
  ASSERT_TRUE(listener.WaitBound()) << listener.Log();
  ApiStream s(PROTOCOL_SRT_MPEGTS, "Gone");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  StreamSettings settings = LoopbackSettings(listener.Port());
  settings.mount = "feed";
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();
  const StereoTone tone(48000, 960);
  int64_t pts = 0;
  ASSERT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), pts), 0) << s.Status();
  listener.Stop();
  // The sender learns of the end from the listener's shutdown message, or
  // else from its peer idle time-out (5 s): at most 20 s of audio in real time.
  int answer = 0;
  for (int i = 0; i < 1000 && answer == 0; ++i) {
    pts += static_cast<int64_t>(tone.left.size());
    answer = s.Push(tone.left.data(), tone.right.data(), tone.left.size(), pts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), "Failed to send data: Connection was broken (peer 127.0.0.1:" +
                            std::to_string(listener.Port()) + ")");
  EXPECT_TRUE(s.Close());
}

}  // namespace
