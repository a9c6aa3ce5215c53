// A stream published through the operation table to Debian's ffmpeg listening
// on loopback (RTMP, RTSP), and the connect failures every publishing
// protocol shares: a refused port and a server that never answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ApiStream.h"
#include "FfmpegListener.h"
#include "HostTimeout.h"
#include "LogCapture.h"
#include "ScriptedTcpServer.h"

// Where ffmpeg listens and what it copies to: `scheme`://127.0.0.1:PORT/`mount`.
struct PublishTarget {
  int protocol;
  const char* scheme;
  const char* mount;
  std::vector<std::string> listen;  // ffmpeg's options for listening
  const char* outName;              // the copy ffmpeg writes
};

// A kind at a rate, as ffprobe names its codec, and what the protocol carries
// besides.
struct PublishCase {
  const char* name;
  int kind;
  int rateIndex;
  int rate;
  const char* codec;
  bool realTime;         // raw PCM would overrun the receiver's socket buffer otherwise
  const char* document;  // sent before the first audio; null for none
  const char* title;
  const char* artist;  // empty: no such tag
};

// Publishes 2 s of tone of `kind` in blocks of 1024 samples (paced when
// `realTime`), with `document` sent first unless null, and closes; `probe`
// is ffprobe's view of what ffmpeg wrote. Fatal failures on the way.
inline void PublishTwoSeconds(const PublishTarget& t, const char* name, int kind, int rateIndex,
                              const char* document, bool realTime, ProcessResult& probe) {
  const uint16_t port = ScriptedTcpServer::UnusedPort();
  const std::string url = std::string(t.scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + t.mount;
  FfmpegListener listener(t.listen, url, t.outName);
  ASSERT_TRUE(listener.WaitListening(port)) << listener.Log();

  ApiStream s(t.protocol, name);
  ASSERT_TRUE(s.SetEncoder(kind));
  StreamSettings settings = LoopbackSettings(port, rateIndex);
  settings.mount = t.mount;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  ASSERT_TRUE(s.Connect()) << s.Status();
  EXPECT_EQ(s.State(), STATE_CONNECTED);
  if (document) {
    ASSERT_TRUE(s->UpdateMetadata(s.Handle(), document));
  }
  const int rate = s->GetSampleRate(rateIndex);
  const StereoTone tone(rate, static_cast<size_t>(rate) * 2);
  ASSERT_EQ(PushTone(s, tone, rate, 1024, realTime), 0) << s.Status();
  EXPECT_TRUE(s.Close());
  ASSERT_TRUE(listener.WaitEnded()) << listener.Log();

  probe = listener.Probe();
  ASSERT_TRUE(probe.Ok()) << probe.Describe() << listener.Log();
}

// ffprobe found the two seconds in stereo, of the codec and at the rate.
inline void ExpectTwoSecondsOfStereo(const ProcessResult& p, const char* codec, int rate) {
  EXPECT_EQ(ProbeValue(p.out, "codec_name"), codec);
  EXPECT_EQ(std::atoi(ProbeValue(p.out, "sample_rate").c_str()), rate);
  EXPECT_EQ(std::atoi(ProbeValue(p.out, "channels").c_str()), 2);
  const double duration = std::atof(ProbeValue(p.out, "duration").c_str());
  EXPECT_GT(duration, 1.8) << p.out;
  EXPECT_LT(duration, 2.3) << p.out;
}

struct RefusedCase {
  const char* name;
  int callback;        // -1: none; else what it answers
  const char* status;  // "PORT" stands for the refusing port
  const char* log;     // a line the refusal logs; null: none checked
};

// `text` with its "PORT" put as the port number.
inline std::string WithPort(std::string text, uint16_t port) {
  if (const size_t at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

// Nobody listens on the port: the connect fails with the case's status,
// decided by the host's callback, and a Close makes the stream idle again.
inline void ExpectConnectRefused(int protocol, const char* mount, const RefusedCase& c) {
  LogCapture log(2);
  ApiStream s(protocol, "Refused");
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  const uint16_t port = ScriptedTcpServer::UnusedPort();
  StreamSettings settings = LoopbackSettings(port);
  settings.mount = mount;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  HostTimeout timeout;
  ExpectConnectFails(s, timeout, c.callback, WithPort(c.status, port).c_str());
  if (c.log) {
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
  EXPECT_TRUE(s.Close());
  EXPECT_EQ(s.State(), STATE_IDLE);
}

// A server that accepts and never answers: the host's callback, answering
// true from its sixth question on, ends the connect as a time-out.
inline void ExpectSilentServerTimesOut(int protocol, const char* mount) {
  ScriptedTcpServer server({[](ScriptedTcpServer::Peer& peer) { peer.Hold(); }});
  ApiStream s(protocol, "Silent");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  StreamSettings settings = LoopbackSettings(server.Port(), RATE_44K1);
  settings.mount = mount;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  HostTimeout timeout;
  timeout.answer = 1;
  timeout.after = 5;
  EXPECT_FALSE(s.Connect(HostTimeout::Callback, &timeout));
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_EQ(s.Status(), "connect time-out");
  EXPECT_GT(timeout.calls, 5);
  EXPECT_TRUE(server.WaitConnections(1));
}
