// The Icecast and Shoutcast v1 servers' answers as the source client reads
// them: the source connect's answers and the answer line of a title update
// (also behind a TLS upgrade offer). The first byte picks the kind and the
// request; the rest are the answers, one per connection, split at NUL bytes.
// A loopback peer sends each as soon as it accepts the connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzModule.h"
#include "shout/StreamerShout.h"

namespace {

constexpr int kKinds[] = {PROTOCOL_ICECAST2X, PROTOCOL_ICECAST20, PROTOCOL_SHOUTCAST_V1};
enum Request { kSourceConnect, kTitleUpdate, kTitleUpdateTls, kRequests };

constexpr const char* kDocument = "<metadata><compact_song>Artist - Title</compact_song></metadata>";

// The source connect does not wait by itself: this paces it, bounded.
int PacedTimeout(void* user, int) {
  int& calls = *static_cast<int*>(user);
  if (++calls > 50) return 1;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return 0;
}

std::vector<std::string> Answers(const uint8_t* data, size_t size) {
  std::vector<std::string> answers(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      answers.emplace_back();
    } else {
      answers.back() += static_cast<char>(data[i]);
    }
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzApi();
  static LoopbackPeer peer;
  const int kind = kKinds[(data[0] & 0x0F) % std::size(kKinds)];
  const int request = (data[0] >> 4) % kRequests;
  const std::vector<std::string> answers = Answers(data + 1, size - 1);
  size_t next = 0;
  std::mutex answerMutex;

  auto script = [&](int fd) {
    std::string answer;
    {
      std::lock_guard lock(answerMutex);
      if (next < answers.size()) answer = answers[next++];
    }
    LoopbackPeer::SendAll(fd, answer.data(), answer.size());
    LoopbackPeer::FinishAnswer(fd);
  };

  peer.Run(script, [&] {
    FuzzStream stream(kind, "fuzz");
    if (!stream || !stream->SetEncoder(stream.Handle(), ENCODER_MP3)) std::abort();
    StreamSettings settings = FuzzLoopbackSettings(peer.Port());
    settings.mount = "/live";
    settings.user = "source";
    settings.password = "hackme";
    settings.tlsVerify = 0;  // plain, unless the request asks for the upgrade
    if (!stream->ApplySettings(stream.Handle(), &settings)) std::abort();
    shout_t* shout = static_cast<CStreamer_shout&>(stream.Streamer()).shout.get();
    if (request == kSourceConnect) {
      // Shoutcast v1 sources connect to the port above the server's.
      if (kind == PROTOCOL_SHOUTCAST_V1) shout_set_port(shout, static_cast<unsigned short>(peer.Port() - 1));
      int calls = 0;
      stream->Connect(stream.Handle(), PacedTimeout, &calls);
    } else {
      if (request == kTitleUpdateTls) shout_set_tls(shout, SHOUT_TLS_RFC2817);
      stream->UpdateMetadata(stream.Handle(), kDocument);
    }
    stream->Close(stream.Handle());
  });
  return 0;
}
