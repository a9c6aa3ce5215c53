// Every kind that goes through TLS, against a TLS front (socat) on loopback
// with certificates the test makes: with verification on, the peer must hold a
// trusted certificate for the host the stream connects to, and a refusal says
// why; with verification off any certificate goes through.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/ApiStream.h"
#include "support/FfmpegListener.h"
#include "support/IcecastSuite.h"
#include "support/Prerequisite.h"
#include "support/ScriptedTcpServer.h"
#include "support/ShoutStreams.h"
#include "support/TlsProxy.h"

namespace {

constexpr int kConnectMs = 10000;

struct TlsRow {
  const char* name;
  ServerCertificate certificate;
  bool giveCa;  // the set's CA file as the stream's caFile
  bool verify;
  const char* refusal;  // status text of the refused connect; null: the peer is accepted
};

const TlsRow kRows[] = {
    {"SelfSigned", ServerCertificate::kSelfSigned, false, true,
     "TLS certificate of 127.0.0.1 is not trusted (self-signed certificate)"},
    {"SignedByAnUnknownCa", ServerCertificate::kSignedForLoopback, false, true,
     "TLS certificate of 127.0.0.1 is not trusted (unable to get local issuer certificate)"},
    {"TrustedForTheHost", ServerCertificate::kSignedForLoopback, true, true, nullptr},
    {"TrustedForAnotherName", ServerCertificate::kSignedForOtherName, true, true,
     "TLS certificate is for other.example, not for 127.0.0.1"},
    {"TrustedButExpired", ServerCertificate::kExpired, true, true,
     "TLS certificate of 127.0.0.1 has expired"},
    {"AnotherNameUnverified", ServerCertificate::kSignedForOtherName, false, false, nullptr},
    {"SelfSignedUnverified", ServerCertificate::kSelfSigned, false, false, nullptr},
};

std::string RowName(const ::testing::TestParamInfo<TlsRow>& info) { return info.param.name; }
void PrintTo(const TlsRow& row, std::ostream* os) { *os << row.name; }

// A TLS front with the row's certificate before a back-end port, and the
// stream's TLS settings of the row.
class TlsFront {
 public:
  TlsFront(const TlsRow& row, uint16_t backend) : certificates_(row.certificate), port_(FreeTcpPort()) {
    if (!certificates_.Error().empty()) return;
    proxy_ = std::make_unique<TlsProxy>(certificates_, port_, backend);
    ready_ = FfmpegListener::WaitPort(port_);
  }
  std::string Problem() const {
    return !certificates_.Error().empty() ? certificates_.Error()
           : ready_                       ? ""
                                          : "the TLS front did not start";
  }
  uint16_t Port() const { return port_; }
  void Configure(StreamSettings& settings, const TlsRow& row) {
    ca_ = row.giveCa ? certificates_.CaFile() : "";
    settings.caFile = ca_.c_str();
    settings.tlsVerify = row.verify;
  }

 private:
  TestCertificates certificates_;
  uint16_t port_;
  std::unique_ptr<TlsProxy> proxy_;
  bool ready_ = false;
  std::string ca_;
};

// Connects under a bounded deadline; on a refused row checks the refusal (after
// the words a class's status gives it) and answers false, on an accepted row
// answers whether the connect succeeded.
bool ConnectAsTheRowSays(ApiStream& s, const TlsRow& row, const std::string& words = "") {
  ConnectDeadline deadline(kConnectMs);
  const bool connected = s.Connect(&ConnectDeadline::Callback, &deadline);
  if (row.refusal) {
    EXPECT_FALSE(connected);
    EXPECT_EQ(s.State(), STATE_FAILED);
    EXPECT_EQ(s.Status(), words + row.refusal);
    return false;
  }
  EXPECT_TRUE(connected) << s.Status();
  return connected;
}

// An AAC stream to app/stream behind the front, with the row's TLS settings.
void ApplyRtmpStream(ApiStream& s, TlsFront& front, const TlsRow& row) {
  ASSERT_TRUE(s.SetEncoder(ENCODER_AAC));
  StreamSettings settings = LoopbackSettings(front.Port());
  settings.mount = "app/stream";
  front.Configure(settings, row);
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
}

// The programs every case needs: the certificates' maker and the TLS front.
bool TlsToolsAvailable() { return ProgramAvailable("socat") && ProgramAvailable("openssl"); }
constexpr const char* kNoTlsTools = "socat or openssl is not installed (scripts/setup-apt.sh)";

// rtmps: the TLS front before Debian's ffmpeg listening for RTMP; an accepted
// stream is read back from the copy ffmpeg wrote.
class RtmpsPeer : public ::testing::TestWithParam<TlsRow> {};

TEST_P(RtmpsPeer, CheckedByItsName) {
  if (!TlsToolsAvailable()) PREREQUISITE_MISSING() << kNoTlsTools;
  const TlsRow& row = GetParam();
  const uint16_t backend = FreeTcpPort();
  FfmpegListener listener({"-listen", "1", "-timeout", "20"},
                          "rtmp://127.0.0.1:" + std::to_string(backend) + "/app/stream", "out.flv");
  ASSERT_TRUE(listener.WaitListening(backend)) << listener.Log();
  TlsFront front(row, backend);
  ASSERT_EQ(front.Problem(), "");

  ApiStream s(PROTOCOL_RTMPS, "Tls");
  ApplyRtmpStream(s, front, row);
  if (HasFatalFailure()) return;
  if (!ConnectAsTheRowSays(s, row)) return;
  const StereoTone tone(48000, 48000);
  ASSERT_EQ(PushTone(s, tone, 48000, 1024, false), 0) << s.Status();
  EXPECT_TRUE(s.Close());
  ASSERT_TRUE(listener.WaitEnded()) << listener.Log();
  const ProcessResult p = listener.Probe();
  ASSERT_TRUE(p.Ok()) << p.Describe() << listener.Log();
  EXPECT_EQ(ProbeValue(p.out, "codec_name"), "aac");
}

INSTANTIATE_TEST_SUITE_P(Rows, RtmpsPeer, ::testing::ValuesIn(kRows), RowName);

// rtmpts: RTMP tunnelled over HTTPS. No Debian program serves the tunnel, so
// an accepted peer shows as the tunnel's first request reaching the back-end
// behind the TLS front; a refused one never gets there.
class RtmptsPeer : public ::testing::TestWithParam<TlsRow> {};

TEST_P(RtmptsPeer, CheckedByItsName) {
  if (!TlsToolsAvailable()) PREREQUISITE_MISSING() << kNoTlsTools;
  const TlsRow& row = GetParam();
  // The tunnel's first request: headers, then a body of one zero byte.
  ScriptedTcpServer backend(
      {[](ScriptedTcpServer::Peer& peer) { peer.ReadUntil(std::string("\r\n\r\n") + '\0'); }});
  TlsFront front(row, backend.Port());
  ASSERT_EQ(front.Problem(), "");

  ApiStream s(PROTOCOL_RTMPTS, "Tls");
  ApplyRtmpStream(s, front, row);
  if (HasFatalFailure()) return;
  ConnectDeadline deadline(kConnectMs);
  const bool connected = s.Connect(&ConnectDeadline::Callback, &deadline);
  EXPECT_FALSE(connected);  // the back-end does not answer the tunnel
  if (row.refusal) {
    EXPECT_EQ(s.Status(), row.refusal);
    EXPECT_FALSE(backend.WaitConnections(1, 500));
    return;
  }
  ASSERT_TRUE(backend.WaitConnections(1)) << s.Status();
  EXPECT_EQ(backend.Received(0).rfind("POST /open/1 HTTP/1.1\r\n", 0), 0u) << backend.Received(0);
}

INSTANTIATE_TEST_SUITE_P(Rows, RtmptsPeer, ::testing::ValuesIn(kRows), RowName);

// Icecast over TLS through the source-client library in its automatic TLS
// mode: the TLS front before a real icecast2; an accepted source shows on its
// mount. With tlsVerify off the streamer turns the library's TLS off (a plain
// source connection), so the rows that verify are the ones that apply.
struct IcecastTlsCase {
  int protocol;
  TlsRow row;
};
void PrintTo(const IcecastTlsCase& c, std::ostream* os) { *os << c.protocol << " " << c.row.name; }

class IcecastTlsPeer : public IcecastSuite, public ::testing::WithParamInterface<IcecastTlsCase> {};

TEST_P(IcecastTlsPeer, CheckedByItsName) {
  if (!TlsToolsAvailable()) PREREQUISITE_MISSING() << kNoTlsTools;
  const IcecastTlsCase& c = GetParam();
  TlsFront front(c.row, server_->Port());
  ASSERT_EQ(front.Problem(), "");

  const std::string mount = std::string("/tls-") + c.row.name + ".mp3";
  ApiStream s(c.protocol, "Tls");
  ASSERT_TRUE(s.SetEncoder(ENCODER_MP3));
  StreamSettings settings =
      SourceSettings(front.Port(), mount.c_str(), IcecastServer::kSourcePassword, RATE_44K1, 128000);
  front.Configure(settings, c.row);
  ASSERT_TRUE(s.Apply(settings)) << s.Status();
  // The source library's text of the refusal, which hosts know, comes first.
  if (!ConnectAsTheRowSays(s, c.row, "TLS connection can not be established because of bad certificate: ")) {
    EXPECT_EQ(server_->SourceStat(mount, "source_ip"), "");
    return;
  }
  ASSERT_EQ(s->StartStreaming(s.Handle()), STATE_CONNECTED);
  const StereoTone tone(44100, 44100);
  EXPECT_EQ(PushTone(s, tone, 44100, 1152, false), 0) << s.Status();
  EXPECT_TRUE(server_->WaitForStat(mount, "source_ip")) << server_->Logs();
  EXPECT_TRUE(s.Close());
}

std::vector<IcecastTlsCase> IcecastCases() {
  std::vector<IcecastTlsCase> cases;
  for (const int protocol : {PROTOCOL_ICECAST2X, PROTOCOL_ICECAST20})
    for (const TlsRow& row : kRows)
      if (row.verify) cases.push_back({protocol, row});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, IcecastTlsPeer, ::testing::ValuesIn(IcecastCases()), [](const auto& info) {
  return std::string(info.param.protocol == PROTOCOL_ICECAST2X ? "Icecast2x" : "Icecast20") +
         info.param.row.name;
});

}  // namespace
