// RTP streams sent on loopback: Debian's ffmpeg receives each encoder kind
// through the session description the module hands the host, and a plain
// socket checks datagram sizes, payload types and the multicast TTL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiStream.h"
#include "support/FfTools.h"
#include "support/NetNamespace.h"
#include "support/Prerequisite.h"
#include "support/TempDir.h"
#include "support/UdpReceiver.h"

namespace {

struct KindCase {
  int protocol;
  int kind;
  int rateIndex;
  int rate;
  int bitrate;        // 0: the settings default, as for raw samples
  const char* codec;  // as ffmpeg names the received stream; null: no description names it
};

const KindCase kKindCases[] = {
    {PROTOCOL_RTP, ENCODER_MP3, RATE_44K1, 44100, 128000, "mp3"},
    {PROTOCOL_RTP, ENCODER_AAC, RATE_48K, 48000, 128000, "aac"},
    {PROTOCOL_RTP, ENCODER_HEAAC, RATE_44K1, 44100, 64000, "aac"},
    {PROTOCOL_RTP, ENCODER_HEAACV2, RATE_48K, 48000, 48000, "aac"},
    {PROTOCOL_RTP, ENCODER_OPUS, RATE_48K, 48000, 96000, "opus"},
    {PROTOCOL_RTP, ENCODER_MP2, RATE_48K, 48000, 192000, "mp2"},
    {PROTOCOL_RTP, ENCODER_S16BE, RATE_44K1, 44100, 0, "pcm_s16be"},
    // The media library's descriptions know no little-endian samples.
    {PROTOCOL_RTP, ENCODER_S16LE, RATE_32K, 32000, 0, nullptr},
    {PROTOCOL_RTP, ENCODER_S24BE, RATE_48K, 48000, 0, "pcm_s24be"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_MP3, RATE_48K, 48000, 128000, "mp3"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_AAC, RATE_44K1, 44100, 128000, "aac"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_HEAAC, RATE_48K, 48000, 64000, "aac"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_HEAACV2, RATE_44K1, 44100, 48000, "aac"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_OPUS, RATE_48K, 48000, 96000, "opus"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_MP2, RATE_32K, 32000, 128000, "mp2"},
    {PROTOCOL_RTP_MPEGTS, ENCODER_SMPTE302M, RATE_48K, 48000, 0, "s302m"},
};

// Whether a UDP socket of any local address holds `port` (ffmpeg binds the
// wildcard address for a unicast description).
bool UdpPortHeld(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address ...": the port ends the local address.
    const size_t local = line.find(": ");
    if (local != std::string::npos && line.compare(local + 2 + 8, 6, wanted) == 0) return true;
  }
  return false;
}

std::string Name(const KindCase& c) {
  return std::string(Api()->GetProtocolName(c.protocol)) + "/" + Api()->GetEncoderKindName(c.kind);
}

struct Received {
  std::string failure;  // the step that failed
  std::string sdpBeforeAudio;
  std::string sdp;
  ProcessResult ffmpeg;
  uint64_t pushed = 0;
  uint64_t samples = 0;  // decoded, per channel
};

Received Failed(Received r, std::string what) {
  r.failure = std::move(what);
  return r;
}

// Streams `seconds` of tone to ffmpeg, which reads the session description
// the module answered after the first audio block.
Received StreamToFfmpeg(const KindCase& c, double seconds) {
  Received r;
  TempDir dir;
  const uint16_t port = FreeUdpPortPair();
  if (port == 0 || dir.Path().empty()) return Failed(r, "no port or folder");
  ApiStream s(c.protocol, "Sdp");
  if (!s.SetEncoder(c.kind)) return Failed(r, "SetEncoder: " + s.Status());
  if (!s.Apply(LoopbackSettings(port, c.rateIndex, c.bitrate)))
    return Failed(r, "ApplySettings: " + s.Status());
  if (!s.Connect()) return Failed(r, "Connect: " + s.Status());
  r.sdpBeforeAudio = s->GetSdp(s.Handle());

  r.pushed = static_cast<uint64_t>(seconds * c.rate);
  const StereoTone tone(c.rate, r.pushed);
  const size_t block = c.rate / 50;
  if (s.Push(tone.left.data(), tone.right.data(), block, 0) < 0) return Failed(r, "PushAudio: " + s.Status());
  r.sdp = s->GetSdp(s.Handle());
  const std::string file = dir.File("stream.sdp");
  std::ofstream(file) << r.sdp;

  auto receiver = std::async(std::launch::async, [&] {
    return RunProcess(
        {"ffmpeg", "-hide_banner", "-nostats", "-protocol_whitelist", "file,udp,rtp", "-listen_timeout", "2",
         "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "f32le", "pipe:1"},
        kToolSeconds);
  });
  // The rest of the audio goes out once ffmpeg listens.
  for (int i = 0; i < 1000 && !UdpPortHeld(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  StereoTone rest(c.rate, r.pushed - block);
  for (size_t i = 0; i < rest.left.size(); ++i) {
    rest.left[i] = tone.left[i + block];
    rest.right[i] = tone.right[i + block];
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < rest.left.size();) {
    const size_t n = std::min(block, rest.left.size() - done);
    if (s.Push(rest.left.data() + done, rest.right.data() + done, n, static_cast<int64_t>(block + done)) < 0)
      return Failed(r, "PushAudio: " + s.Status());
    done += n;
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(static_cast<int64_t>(done) * 1000000 / c.rate));
  }
  s.Close();
  r.ffmpeg = receiver.get();
  r.samples = r.ffmpeg.out.size() / sizeof(float);
  return r;
}

TEST(RtpReceive, FfmpegDecodesEveryKindFromTheSessionDescription) {
  for (int protocol : {PROTOCOL_RTP, PROTOCOL_RTP_MPEGTS}) {
    uint64_t covered = 0;
    for (const KindCase& c : kKindCases)
      if (c.protocol == protocol) covered |= uint64_t{1} << c.kind;
    ApiStream s(protocol, "Mask");
    EXPECT_EQ(covered, s->GetEncoderMask(s.Handle())) << s->GetProtocolName(protocol);
  }

  std::vector<std::future<Received>> running;
  for (const KindCase& c : kKindCases)
    running.push_back(
        std::async(std::launch::async, [&c] { return StreamToFfmpeg(c, c.codec ? 2.0 : 0.2); }));
  for (size_t i = 0; i < running.size(); ++i) {
    const KindCase& c = kKindCases[i];
    SCOPED_TRACE(Name(c));
    const Received r = running[i].get();
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.sdpBeforeAudio, "") << "a new stream has no description before its first audio";
    EXPECT_NE(r.sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << r.sdp;
    EXPECT_NE(r.sdp.find("s=TALVEX Stream\r\n"), std::string::npos) << r.sdp;
    if (!c.codec) continue;
    ASSERT_TRUE(r.ffmpeg.Ok()) << r.ffmpeg.Describe();
    EXPECT_NE(r.ffmpeg.err.find(std::string("Audio: ") + c.codec), std::string::npos) << r.ffmpeg.err;
    EXPECT_NE(r.ffmpeg.err.find(std::to_string(c.rate) + " Hz"), std::string::npos) << r.ffmpeg.err;
    // Only what went out before ffmpeg listened, the encoder's delay and the
    // unfinished last frames are missing.
    EXPECT_LE(r.samples, r.pushed);
    EXPECT_GE(r.samples, r.pushed * 8 / 10) << r.ffmpeg.err;
  }
}

struct Captured {
  uint16_t port = 0;
  std::string sdp;
  std::vector<Datagram> datagrams;
};

Captured StreamToSocket(int protocol, int kind, const std::function<void(StreamSettings&)>& adjust) {
  Captured out;
  // The stream also sends RTCP to the next port: both lie where no other
  // test's receiver of a system-chosen port can be.
  UdpReceiver receiver("127.0.0.1", FreeUdpPortPair());
  if (!receiver.Ok()) return out;
  out.port = receiver.Port();
  ApiStream s(protocol, "Sizes");
  if (!s.SetEncoder(kind)) return out;
  StreamSettings settings = LoopbackSettings(receiver.Port(), RATE_48K, 128000);
  adjust(settings);
  if (!s.Apply(settings) || !s.Connect()) return out;
  const StereoTone tone(48000, 48000 / 2);
  if (PushTone(s, tone, 48000, 960, false) < 0) return out;
  out.sdp = s->GetSdp(s.Handle());
  s.Close();
  receiver.Stop();
  out.datagrams = receiver.Datagrams();
  return out;
}

TEST(RtpReceive, DatagramsCarryThePayloadBehindTheRtpHeader) {
  struct Case {
    const char* name;
    int protocol;
    int kind;
    int payloadSize;
    int payloadType;
    size_t largest;  // datagram bytes; 0: at most payload + 12
    bool tsPackets;  // every payload is whole TS packets
    int typeOnWire;
    const char* rtpmap;
  };
  const Case cases[] = {
      // Raw samples come in frames of P - 12 bytes: 256 of 4 and 64 of 6 bytes.
      {"PcmDefault", PROTOCOL_RTP, ENCODER_S16BE, 0, 0, 1036, false, 97, "a=rtpmap:97 L16/48000/2"},
      {"PcmChosenType", PROTOCOL_RTP, ENCODER_S24BE, 400, 101, 396, false, 101, "a=rtpmap:101 L24/48000/2"},
      // The largest payload set-up takes reaches the peer: frames of 16370 samples behind the header.
      {"PcmAtTheLargestPayload", PROTOCOL_RTP, ENCODER_S16BE, 65495, 0, 65492, false, 97,
       "a=rtpmap:97 L16/48000/2"},
      // Opus frames sized to the payload must also fit it, whatever the tone.
      {"OpusFitsASmallPayload", PROTOCOL_RTP, ENCODER_OPUS, 200, 0, 0, false, 97, "a=rtpmap:97 opus/48000/2"},
      {"OpusFitsTheDefaultDatagram", PROTOCOL_RTP, ENCODER_OPUS, 0, 0, 0, false, 97,
       "a=rtpmap:97 opus/48000/2"},
      {"MpegtsDefault", PROTOCOL_RTP_MPEGTS, ENCODER_MP2, 0, 0, 200, true, 33,
       "m=video PORT RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"},
      {"MpegtsSevenPackets", PROTOCOL_RTP_MPEGTS, ENCODER_AAC, 1316, 96, 1328, true, 33,
       "m=video PORT RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Captured got = StreamToSocket(c.protocol, c.kind, [&](StreamSettings& s) {
      s.bitrate = c.kind == ENCODER_OPUS ? 96000 : 128000;
      s.payloadSize = c.payloadSize;
      s.rtpPayloadType = c.payloadType;
    });
    ASSERT_FALSE(got.datagrams.empty());
    std::string rtpmap = c.rtpmap;
    if (const size_t at = rtpmap.find("PORT"); at != std::string::npos)
      rtpmap.replace(at, 4, std::to_string(got.port));
    EXPECT_NE(got.sdp.find(rtpmap), std::string::npos) << got.sdp;
    EXPECT_EQ(got.sdp.find("m=application"), std::string::npos) << "one media stream only";
    size_t largest = 0;
    for (const Datagram& d : got.datagrams) {
      ASSERT_GE(d.bytes.size(), 12u);
      largest = std::max(largest, d.bytes.size());
      EXPECT_EQ(d.bytes[0] >> 6, 2) << "RTP version";
      EXPECT_EQ(d.bytes[1] & 0x7F, c.typeOnWire);
      if (c.tsPackets) {
        EXPECT_EQ((d.bytes.size() - 12) % 188, 0u);
        EXPECT_EQ(d.bytes[12], 0x47);
      }
    }
    if (c.largest != 0)
      EXPECT_EQ(largest, c.largest);
    else
      EXPECT_LE(largest, (c.payloadSize != 0 ? c.payloadSize : 1460) + 12u);
  }
}

TEST(RtpReceive, MulticastDatagramsCarryTheTtl) {
  NetNamespace ns;
  if (!ns.Error().empty()) PREREQUISITE_MISSING() << ns.Error();
  Api();
  struct Case {
    int protocol;
    const char* group;
    int ttlSetting;
    int ttlOnWire;
  };
  const Case cases[] = {
      {PROTOCOL_RTP, "239.255.43.1", 0, 16},
      {PROTOCOL_RTP_MPEGTS, "239.255.43.2", 7, 7},
  };
  const bool entered = ns.RunInside([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.group) + " ttl setting " + std::to_string(c.ttlSetting));
      const uint16_t port = FreeUdpPortPair();
      ASSERT_NE(port, 0);
      UdpReceiver receiver(c.group, port);
      ASSERT_TRUE(receiver.Ok());
      ApiStream s(c.protocol, "Group");
      ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
      StreamSettings settings = LoopbackSettings(port);
      settings.host = c.group;
      settings.ttl = c.ttlSetting;
      ASSERT_TRUE(s.Apply(settings)) << s.Status();
      ASSERT_TRUE(s.Connect()) << s.Status();
      const StereoTone tone(48000, 48000 / 4);
      ASSERT_EQ(PushTone(s, tone, 48000, 960, false), 0) << s.Status();
      s.Close();
      receiver.Stop();
      const auto datagrams = receiver.Datagrams();
      ASSERT_FALSE(datagrams.empty());
      for (const Datagram& d : datagrams) EXPECT_EQ(d.ttl, c.ttlOnWire);
    }
  });
  ASSERT_TRUE(entered) << "could not enter the namespace";
}

// With every local port pair taken the open gives up after its tries, and the
// connect fails with that reason instead of reading a socket it never got.
TEST(RtpReceive, NoFreeLocalPortPairFailsTheConnect) {
  NetNamespace ns;
  if (!ns.Error().empty()) PREREQUISITE_MISSING() << ns.Error();
  Api();
  const bool entered = ns.RunInside([&] {
    // One ephemeral port, 40000, and the port after it held: no try finds a pair.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40000\n";
    range.close();
    ASSERT_TRUE(range) << "cannot narrow the namespace's port range";
    UdpReceiver holder("0.0.0.0", 40001);
    ASSERT_TRUE(holder.Ok());
    ApiStream s(PROTOCOL_RTP, "Pairless");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    ASSERT_TRUE(s.Apply(LoopbackSettings(20000))) << s.Status();
    EXPECT_FALSE(s.Connect());
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), "bind failed: Address already in use (peer 127.0.0.1:20000)");
  });
  ASSERT_TRUE(entered) << "could not enter the namespace";
}

}  // namespace

namespace {

// The description follows the stream: each connect hands the host a fresh
// one with its first audio block, until then the previous one stays.
TEST(RtpReceive, EachConnectRefreshesTheDescription) {
  UdpReceiver first("127.0.0.1", FreeUdpPortPair()), second("127.0.0.1", FreeUdpPortPair());
  ASSERT_TRUE(first.Ok() && second.Ok());
  ApiStream s(PROTOCOL_RTP, "Again");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  const StereoTone tone(48000, 960);
  std::string seen[2];
  int i = 0;
  for (uint16_t port : {first.Port(), second.Port()}) {
    ASSERT_TRUE(s.Apply(LoopbackSettings(port)));
    ASSERT_TRUE(s.Connect()) << s.Status();
    EXPECT_EQ(s->GetSdp(s.Handle()), i == 0 ? "" : seen[0]);
    ASSERT_GE(s.Push(tone.left.data(), tone.right.data(), 960, 0), 0);
    seen[i] = s->GetSdp(s.Handle());
    EXPECT_NE(seen[i].find("m=audio " + std::to_string(port) + " RTP/AVP 14\r\n"), std::string::npos)
        << seen[i];
    s.Close();
    ++i;
  }
}

}  // namespace
