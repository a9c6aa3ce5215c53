// The host's metadata document through UpdateMetadata, into every reader of it:
// an MPEG-TS stream over UDP (the document becomes timed ID3 with the next
// audio block), an RTMP stream (stream metadata, read before the next packet),
// the Icecast and Shoutcast v1 title requests (built in full; the automatic
// TLS mode is resolved only by a source connect, so no request leaves), and
// the Shoutcast v2 metadata message, sent into a socket pair and checked for
// its framing.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzModule.h"
#include "shout/StreamerShout.h"
#include "uvox/StreamerShoutv2.h"

namespace {

std::unique_ptr<FuzzStream> Prepared(int kind, int encoder, uint16_t port) {
  auto stream = std::make_unique<FuzzStream>(kind, "fuzz");
  StreamSettings s = FuzzLoopbackSettings(port);
  s.mount = "/live";
  s.user = "source";
  s.password = "hackme";
  if (!*stream || !(*stream)->SetEncoder(stream->Handle(), encoder) ||
      !(*stream)->ApplySettings(stream->Handle(), &s))
    std::abort();
  return stream;
}

struct Streams {
  Streams() {
    ConnectMpegts();
    rtmp = Prepared(PROTOCOL_RTMP, ENCODER_MP3, 1935);
    for (int kind : {PROTOCOL_ICECAST2X, PROTOCOL_ICECAST20, PROTOCOL_SHOUTCAST_V1}) {
      shout.push_back(Prepared(kind, ENCODER_MP3, 8000));
      shout_set_tls(static_cast<CStreamer_shout&>(shout.back()->Streamer()).shout.get(), SHOUT_TLS_AUTO);
    }
    uvox = Prepared(PROTOCOL_SHOUTCAST, ENCODER_MP3, 8000);
    // A client past its handshake, on one end of a socket pair.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    CUvoxClient& client = *static_cast<CStreamer_shoutv2&>(uvox->Streamer()).client;
    client.session->socket = pair[0];
    client.session->connState = UVOX_CONN_READY;
    client.session->bufferSize = 240;
    client.session->maxPayload = 16377;
    client.state = UVOX_CLIENT_READY;
    uvoxServer = pair[1];
  }

  // A document may fail the stream; the next input gets a fresh one.
  void ConnectMpegts() {
    mpegts = Prepared(PROTOCOL_UDP_MPEGTS, ENCODER_MP2, sink.port);
    if (!(*mpegts)->Connect(mpegts->Handle(), nullptr, nullptr)) std::abort();
    frame.assign(static_cast<size_t>((*mpegts)->GetFrameSize(mpegts->Handle())) * 2, 0.0f);
    pts = 0;
  }

  // Nobody reads the datagrams: the kernel drops what the buffer cannot take.
  LoopbackEndpoint sink{SOCK_DGRAM};
  std::unique_ptr<FuzzStream> mpegts, rtmp, uvox;
  std::vector<std::unique_ptr<FuzzStream>> shout;
  std::vector<float> frame;
  int64_t pts = 0;
  int uvoxServer = -1;
};

// Every message the client sent: sync byte, 16-bit payload length, trailer.
void CheckFraming(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 7 || static_cast<uint8_t>(bytes[at]) != 0x5A) std::abort();
    const size_t length = static_cast<uint8_t>(bytes[at + 4]) * 256u + static_cast<uint8_t>(bytes[at + 5]);
    if (bytes.size() - at < length + 7 || bytes[at + 6 + length] != 0) std::abort();
    at += length + 7;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Streams streams;
  const std::string document(reinterpret_cast<const char*>(data), size);
  const char* text = document.c_str();

  FuzzStream& ts = *streams.mpegts;
  ts->UpdateMetadata(ts.Handle(), text);
  const auto frameSize = static_cast<uint64_t>(ts->GetFrameSize(ts.Handle()));
  ts->PushAudio(ts.Handle(), streams.frame.data(), nullptr, nullptr, frameSize, streams.pts, nullptr,
                nullptr);
  streams.pts += static_cast<int64_t>(frameSize);
  if (ts->GetState(ts.Handle()) == STATE_FAILED) streams.ConnectMpegts();

  (*streams.rtmp)->UpdateMetadata(streams.rtmp->Handle(), text);
  for (auto& s : streams.shout) (*s)->UpdateMetadata(s->Handle(), text);

  FuzzStream& v2 = *streams.uvox;
  if (v2->UpdateMetadata(v2.Handle(), text)) {
    static const uint8_t kAudio[417] = {0xFF, 0xFB, 0x90, 0x64};
    static_cast<CStreamer_shoutv2&>(v2.Streamer()).client->Send(kAudio, sizeof kAudio);
    CheckFraming(streams.uvoxServer);
  }
  return 0;
}
