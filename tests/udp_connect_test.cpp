// The life of a UDP stream around its connect: failed opens under the host's
// time-out callback, options nobody took, packets without a written header,
// a second set-up without a close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/Settings.h"
#include "mux/StreamerUdp.h"
#include "support/ApiStream.h"
#include "support/HostTimeout.h"
#include "support/LogCapture.h"
#include "support/OpenSockets.h"
#include "support/ResolverText.h"
#include "support/UdpReceiver.h"

namespace {

// An address of a documentation network, which no interface here has.
constexpr const char* kForeignAddress = "192.0.2.1";

struct ConnectCase {
  const char* name;
  int protocol;
  const char* host;
  const char* localAddress;
  const char* serviceType;
  int callback;  // -1: none; else what it answers
  const char* status;
  const char* log;  // null: not checked
};

const ConnectCase kConnectCases[] = {
    {"LocalAddressNotHereWithoutCallback", PROTOCOL_UDP, "127.0.0.1", kForeignAddress, nullptr, -1,
     "Cannot assign requested address", "bind failed: Cannot assign requested address"},
    {"LocalAddressNotHereCallbackFalse", PROTOCOL_UDP, "127.0.0.1", kForeignAddress, nullptr, 0,
     "Cannot assign requested address", nullptr},
    {"LocalAddressNotHereCallbackTrue", PROTOCOL_UDP, "127.0.0.1", kForeignAddress, nullptr, 1,
     "connect time-out", nullptr},
    {"UnresolvableHostCallbackTrue", PROTOCOL_UDP_MPEGTS, "nohost.invalid", nullptr, nullptr, 1,
     "connect time-out", nullptr},
    {"HeaderRefusedCallbackFalse", PROTOCOL_UDP_MPEGTS, "127.0.0.1", nullptr, "bogus", 0,
     "connect failed: Invalid argument",
     "Connect [udp_mpegts mp2]: avformat_write_header failed (-22: Invalid argument)"},
    {"HeaderRefusedCallbackTrue", PROTOCOL_UDP_MPEGTS, "127.0.0.1", nullptr, "bogus", 1, "connect time-out",
     "Connect [udp_mpegts mp2]: avformat_write_header failed (-22: Invalid argument)"},
};

class UdpConnectFailure : public ::testing::TestWithParam<ConnectCase> {};

// After a failed open or header the host's callback is asked once more, with
// false: its answer decides between "connect time-out" and the failure text.
TEST_P(UdpConnectFailure, StateAndText) {
  const ConnectCase& c = GetParam();
  LogCapture log(2);
  ApiStream s(c.protocol, "Connect");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  StreamSettings settings = LoopbackSettings(FreeUdpPort());
  settings.host = c.host;
  settings.localAddress = c.localAddress;
  settings.serviceType = c.serviceType;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  HostTimeout timeout;
  ExpectConnectFails(s, timeout, c.callback, c.status);
  if (c.callback >= 0) {
    EXPECT_EQ(timeout.calls, 1);
    EXPECT_EQ(timeout.lastPolling, 0);
  }
  if (c.log) {
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpConnectFailure, ::testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets up an mp2 stream to `host` at `port`.
void ApplyMp2To(ApiStream& s, const char* host, uint16_t port) {
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  StreamSettings settings = LoopbackSettings(port);
  settings.host = host;
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
}

// A host name that does not resolve, under a callback that answers false:
// the resolver's answer (it depends on the machine's DNS) in place of the bare
// "Input/output error" the status used to be.
TEST(UdpConnect, UnresolvableHostSaysSo) {
  ApiStream s(PROTOCOL_UDP, "Connect");
  const uint16_t port = FreeUdpPort();
  ASSERT_NO_FATAL_FAILURE(ApplyMp2To(s, "nohost.invalid", port));
  HostTimeout timeout;
  timeout.answer = 0;
  EXPECT_FALSE(s.Connect(HostTimeout::Callback, &timeout));
  EXPECT_EQ(s.State(), STATE_FAILED);
  EXPECT_THAT(s.Status(), UnresolvedName("getaddrinfo(nohost.invalid, " + std::to_string(port) + "): "));
}

// Options that the URL protocol or the muxer did not take are reported one
// line each at level 5, and the connect goes on.
TEST(UdpConnect, UnusedOptionsReportedAtLevel5) {
  Api();
  UdpReceiver receiver;
  CStreamer_udp s(PROTOCOL_UDP_MPEGTS, "Opts");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
  const StreamSettings settings = LoopbackSettings(receiver.Port());
  ASSERT_TRUE(ApplySettings(s, &settings)) << s.lastError;
  s.ioOptions.Set("io_unknown", "1");
  s.muxerOptions.Set("mux_unknown", "two");
  LogCapture log(5);
  ASSERT_TRUE(s.Connect(WrappedTimeout()));
  EXPECT_EQ(s.State(), STATE_CONNECTED);
  const char* expected[] = {
      "Opts [udp_mpegts mp2]: avio_open2 some options where not used !",
      "Opts [udp_mpegts mp2]   io_unknown=1",
      "Opts [udp_mpegts mp2]: avformat_write_header some options where not used !",
      "Opts [udp_mpegts mp2]   mux_unknown=two",
  };
  std::vector<std::string> reports;
  for (const LogLineSeen& l : log.Lines())
    if (l.text.find("not used") != std::string::npos || l.text.find("_unknown=") != std::string::npos) {
      EXPECT_EQ(l.level, 5) << l.text;
      reports.push_back(l.text);
    }
  EXPECT_EQ(reports, std::vector<std::string>(std::begin(expected), std::end(expected)));
  s.Close();

  // Below level 5 none of it reaches the host.
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP2));
  ASSERT_TRUE(ApplySettings(s, &settings));
  s.ioOptions.Set("io_unknown", "1");
  LogCapture quiet(4);
  ASSERT_TRUE(s.Connect(WrappedTimeout()));
  EXPECT_FALSE(quiet.Contains("not used"));
}

// No packet reaches the muxer of a stream whose header was never written or
// whose output is gone: the push fails with a text and nothing goes out.
TEST(UdpConnect, PushWithoutWrittenHeaderFailsCleanly) {
  struct Case {
    const char* name;
    const char* localAddress;  // one that makes the connect fail
    bool connect;
    bool closeFirst;
    const char* status;
  };
  const Case cases[] = {
      {"NeverConnected", nullptr, false, false, "Failed to send data"},
      // The connect's own reason stays the status.
      {"ConnectFailed", kForeignAddress, true, false, "Cannot assign requested address"},
      {"AfterClose", nullptr, true, true, "Internal error"},
  };
  const StereoTone tone(48000, 4800);
  for (const Case& c : cases) {
    for (int protocol : {PROTOCOL_UDP, PROTOCOL_UDP_MPEGTS}) {
      UdpReceiver receiver;
      ApiStream s(protocol, "Early");
      SCOPED_TRACE(std::string(c.name) + " " + s->GetProtocolName(protocol));
      ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
      StreamSettings settings = LoopbackSettings(receiver.Port());
      settings.localAddress = c.localAddress;
      ASSERT_TRUE(s.Apply(settings));
      if (c.connect) {
        EXPECT_EQ(s.Connect(), c.localAddress == nullptr);
      }
      if (c.closeFirst) s.Close();
      EXPECT_LT(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0), 0);
      EXPECT_EQ(s.State(), STATE_FAILED);
      EXPECT_EQ(s.Status(), c.status);
      receiver.Stop();
      if (!c.closeFirst) {
        EXPECT_EQ(receiver.Count(), 0u);
      }
    }
  }
}

// A second ApplySettings without Close releases the first output (its socket
// and its options) before it builds the new one.
TEST(UdpConnect, RepeatedSetupReleasesThePreviousOutput) {
  UdpReceiver first, second;
  Api();
  CStreamer_udp s(PROTOCOL_UDP, "Again");
  ASSERT_TRUE(s.SelectEncoder(ENCODER_MP3));
  StreamSettings settings = LoopbackSettings(first.Port(), RATE_44K1);
  settings.localAddress = "127.0.0.1";
  ASSERT_TRUE(ApplySettings(s, &settings));
  const int socketsBefore = OpenSockets();
  ASSERT_TRUE(s.Connect(WrappedTimeout()));
  EXPECT_EQ(OpenSockets(), socketsBefore + 1);
  const StereoTone tone(44100, 44100 / 2);
  ASSERT_EQ(
      s.EncodeAndSend(nullptr, tone.left.data(), tone.right.data(), tone.left.size(), 0, WrappedTimeout()),
      0);

  settings.port = second.Port();
  settings.localAddress = nullptr;
  ASSERT_TRUE(ApplySettings(s, &settings)) << s.lastError;
  EXPECT_EQ(OpenSockets(), socketsBefore) << "the first socket is closed";
  EXPECT_EQ(s.outputUrl, "udp://127.0.0.1:" + std::to_string(second.Port()))
      << "no option of the first set-up";
  first.Stop();
  const size_t firstCount = first.Count();
  EXPECT_GT(firstCount, 0u);
  ASSERT_TRUE(s.Connect(WrappedTimeout()));
  ASSERT_EQ(
      s.EncodeAndSend(nullptr, tone.left.data(), tone.right.data(), tone.left.size(), 0, WrappedTimeout()),
      0);
  s.Close();
  second.Stop();
  EXPECT_GT(second.Count(), 0u);
  EXPECT_EQ(first.Count(), firstCount);
}

// A host retries Connect without Close, also after a failed one. Each retry
// closes what the one before opened and sets up the output again with all its
// options: 200 retries used to leave 200 sockets behind on udp_mpegts and 402
// on rtp, and the options the first open had taken (the datagram size) were
// gone from the second.
TEST(UdpConnect, RetriedConnectsReleaseTheEarlierOutput) {
  struct Case {
    const char* name;
    int protocol;
    const char* serviceType;  // "bogus" makes every header write fail
    int liveSockets;          // of the connection that stays open
    size_t datagram;          // every datagram's size; 0: not checked
  };
  const Case cases[] = {
      {"UdpMpegts", PROTOCOL_UDP_MPEGTS, nullptr, 1, 188},
      {"UdpMpegtsHeaderRefused", PROTOCOL_UDP_MPEGTS, "bogus", 1, 0},
      {"Rtp", PROTOCOL_RTP, nullptr, 2, 0},
      {"RtpMpegts", PROTOCOL_RTP_MPEGTS, nullptr, 2, 12 + 188},
  };
  constexpr int kRetries = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpReceiver receiver("127.0.0.1", FreeUdpPortPair());
    ASSERT_TRUE(receiver.Ok());
    ApiStream s(c.protocol, "Retry");
    ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
    StreamSettings settings = LoopbackSettings(receiver.Port());
    settings.serviceType = c.serviceType;
    ASSERT_TRUE(s.Apply(settings)) << s.Status();
    const int before = OpenSockets();
    for (int i = 0; i < kRetries; ++i) EXPECT_EQ(s.Connect(), c.serviceType == nullptr) << i << s.Status();
    EXPECT_LE(OpenSockets(), before + c.liveSockets);
    if (c.serviceType == nullptr) {
      EXPECT_EQ(s.State(), STATE_CONNECTED);
      const StereoTone tone(48000, 24000);
      EXPECT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0), 0) << s.Status();
    } else {
      EXPECT_EQ(s.State(), STATE_FAILED);
      EXPECT_EQ(s.Status(), "connect failed: Invalid argument");
    }
    s.Close();
    EXPECT_EQ(OpenSockets(), before);
    receiver.Stop();
    if (c.serviceType != nullptr) continue;
    const std::vector<Datagram> datagrams = receiver.Datagrams();
    EXPECT_FALSE(datagrams.empty());
    if (c.datagram == 0) continue;
    for (const Datagram& d : datagrams) ASSERT_EQ(d.bytes.size(), c.datagram);
  }
}

// A callback that answers true while a packet is written aborts the write.
TEST(UdpConnect, TimeoutWhileSendingFailsThePush) {
  UdpReceiver receiver;
  LogCapture log(7);
  ApiStream s(PROTOCOL_UDP, "Late");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP2));
  ASSERT_TRUE(s.Apply(LoopbackSettings(receiver.Port())));
  ASSERT_TRUE(s.Connect());
  HostTimeout timeout;
  timeout.answer = 1;
  const StereoTone tone(48000, 4800);
  EXPECT_LT(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0, HostTimeout::Callback, &timeout),
            0);
  EXPECT_EQ(s.State(), STATE_FAILED);
  // The media library's text for a write that the host's callback ended.
  EXPECT_EQ(s.Status(), "Failed to send data: Immediate exit requested");
  EXPECT_GE(timeout.calls, 1);
  bool seen = false;
  for (const LogLineSeen& l : log.Lines())
    seen |=
        l.level == (7 | VENTRIX_LOG_DATA_FLAG) && l.text == "Late [udp mp2]: timeout detected while sending";
  EXPECT_TRUE(seen);
}

// The system refuses datagrams to the broadcast address of a socket that did
// not ask for it: the failed send keeps the words hosts know and says why
// (the status used to be "Permission denied" alone).
TEST(UdpSend, RefusedDatagramFailsTheStreamWithItsReason) {
  for (const int protocol : {PROTOCOL_UDP, PROTOCOL_UDP_MPEGTS}) {
    SCOPED_TRACE(protocol);
    ApiStream s(protocol, "Broadcast");
    const uint16_t port = FreeUdpPort();
    ASSERT_NO_FATAL_FAILURE(ApplyMp2To(s, "255.255.255.255", port));
    ASSERT_TRUE(s.Connect()) << s.Status();
    // A second of audio: the plain muxer's I/O sends once a payload is full.
    const StereoTone tone(48000, 48000);
    EXPECT_EQ(s.Push(tone.left.data(), tone.right.data(), tone.left.size(), 0), -1);
    EXPECT_EQ(s.State(), STATE_FAILED);
    // Refused where a route covers the address; a network without one (a
    // namespace with loopback only) has no way there at all.
    const std::string peer = " (peer 255.255.255.255:" + std::to_string(port) + ")";
    EXPECT_THAT(s.Status(), ::testing::AnyOf("Failed to send data: Permission denied" + peer,
                                             "Failed to send data: Network is unreachable" + peer));
    EXPECT_TRUE(s.Close());
  }
}

}  // namespace
