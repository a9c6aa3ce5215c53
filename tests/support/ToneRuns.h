// Streams of tone run side by side to receivers of their own, and the table of
// encoder kinds that a datagram protocol and its transport-stream form carry,
// checked with ffprobe and ffmpeg on what the receiver got.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "ApiStream.h"
#include "FfTools.h"

using Adjust = std::function<void(StreamSettings&)>;

// What a run of tone sent and what its receiver recorded.
struct ToneSent {
  std::string failure;  // the step that failed before the receiver had its data
  std::string bytes;
  uint64_t pushed = 0;
  int frameSize = 0;
};

template <class Sent = ToneSent>
Sent Failed(std::string what) {
  Sent s;
  s.failure = std::move(what);
  return s;
}

// Runs each job on a thread of its own (every stream needs its seconds of real
// time) and answers the results in order.
template <class R>
std::vector<R> RunAll(const std::vector<std::function<R()>>& jobs) {
  std::vector<std::future<R>> running;
  for (const auto& job : jobs) running.push_back(std::async(std::launch::async, job));
  std::vector<R> results;
  for (auto& r : running) results.push_back(r.get());
  return results;
}

// Sets the kind and the settings (`adjust` last), connects, pushes `seconds`
// of tone in blocks of 20 ms, paced in real time or else in one burst, and
// closes right after the last push. False with `r.failure` set at the step
// that failed.
inline bool SendTone(ApiStream& s, int kind, int rateIndex, StreamSettings settings, const Adjust& adjust,
                     double seconds, bool paced, ToneSent& r) {
  if (!s) return (r.failure = "CreateStream"), false;
  if (!s.SetEncoder(kind)) return (r.failure = "SetEncoder: " + s.Status()), false;
  if (adjust) adjust(settings);
  if (!s.Apply(settings)) return (r.failure = "ApplySettings: " + s.Status()), false;
  if (!s.Connect()) return (r.failure = "Connect: " + s.Status()), false;
  const int rate = s->GetSampleRate(rateIndex);
  r.frameSize = s.FrameSize();
  r.pushed = static_cast<uint64_t>(seconds * rate);
  StereoTone tone(rate, r.pushed);
  if (PushTone(s, tone, rate, static_cast<size_t>(rate / 50), paced) < 0)
    return (r.failure = "PushAudio: " + s.Status()), false;
  s.Close();
  return true;
}

struct KindCase {
  int protocol;
  int kind;
  int rateIndex;
  int rate;
  int channelMode;
  int bitrate;                     // 0: left at the settings default, as for the lossless kinds
  const char* codec;               // as ffprobe names it
  std::vector<std::string> input;  // format of headerless PCM for the receiver
};

inline std::string Name(const KindCase& c) {
  return std::string(Api()->GetProtocolName(c.protocol)) + "/" + Api()->GetEncoderKindName(c.kind);
}

struct KindResult {
  ToneSent sent;
  ProbedAudio probe;
  DecodedAudio decode;
};

// The kinds have a mask of their own per protocol: the table covers them all.
inline void ExpectEveryKindCovered(const std::vector<KindCase>& cases, std::initializer_list<int> protocols) {
  for (int protocol : protocols) {
    uint64_t covered = 0;
    for (const KindCase& c : cases)
      if (c.protocol == protocol) covered |= uint64_t{1} << c.kind;
    ApiStream s(protocol, "Mask");
    EXPECT_EQ(covered, s->GetEncoderMask(s.Handle())) << s->GetProtocolName(protocol);
  }
}

// Streams 2 s of each case's tone, all at once, and probes and decodes what
// each receiver got.
inline std::vector<KindResult> StreamEveryKind(const std::vector<KindCase>& cases,
                                               const std::function<ToneSent(const KindCase&)>& stream) {
  std::vector<std::function<KindResult()>> jobs;
  for (const KindCase& c : cases)
    jobs.push_back([&c, &stream] {
      KindResult r;
      r.sent = stream(c);
      if (r.sent.failure.empty()) {
        r.probe = ProbeAudio(r.sent.bytes, c.input);
        r.decode = DecodeAudio(r.sent.bytes, c.input);
      }
      return r;
    });
  return RunAll(jobs);
}

// The receiver's copy is of the case's codec, rate and channels, and decodes
// without a word from ffmpeg.
inline void ExpectDecodesAsTheCase(const KindCase& c, const KindResult& r) {
  ASSERT_EQ(r.sent.failure, "");
  ASSERT_TRUE(r.probe.process.Ok()) << r.probe.process.Describe();
  EXPECT_EQ(r.probe.codec, c.codec);
  EXPECT_EQ(r.probe.rate, c.rate);
  EXPECT_EQ(r.probe.channels, c.channelMode == CHANNELS_MONO ? 1 : 2);
  EXPECT_TRUE(r.decode.process.Ok()) << r.decode.process.Describe();
  EXPECT_EQ(r.decode.process.err, "");
}
