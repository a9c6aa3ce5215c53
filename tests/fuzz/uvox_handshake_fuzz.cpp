// The Ultravox client reading a server's answers: the input is the whole byte
// stream the server sends, written at once into an accepted loopback
// connection; the client walks its handshake over it and, once ready, sends a
// few audio blocks, reading what is left between them.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "FuzzModule.h"
#include "uvox/UvoxClient.h"

namespace {

// The client needs no more calls than the input has messages; past the end of
// the input it only sees a closed connection.
constexpr int kMaxCalls = 64;
// What fits into the socket buffers while the client does not read yet.
constexpr size_t kMaxAnswer = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzApi();
  static LoopbackEndpoint listener(SOCK_STREAM);
  CUvoxClient client;
  client.SetLogName("fuzz [shoutcast]");
  // An ICY name makes every handshake row go out.
  if (!client.Configure("127.0.0.1", listener.port, 1, "user", "secret", "audio/mpeg", 128000, "Fuzz Radio",
                        "Pop", "http://fuzz.example/", 1, ""))
    std::abort();
  // The loopback connect is complete once the server side can be accepted.
  bool ready = client.Connect();
  const int server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) std::abort();
  LoopbackPeer::SendAll(server, data, size < kMaxAnswer ? size : kMaxAnswer);
  ::shutdown(server, SHUT_WR);

  for (int i = 0; i < kMaxCalls && !ready && client.state != UVOX_CLIENT_ERROR; ++i) ready = client.Connect();
  if (ready) {
    static const uint8_t kAudio[417] = {0xFF, 0xFB, 0x90, 0x64};
    for (int i = 0; i < 4 && client.state != UVOX_CLIENT_ERROR; ++i) client.Send(kAudio, sizeof kAudio);
  }
  client.Disconnect();
  ::close(server);
  return 0;
}
