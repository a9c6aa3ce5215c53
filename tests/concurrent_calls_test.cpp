// Streams driven from several threads at once, as a host drives them: one
// thread pushes audio at its own pace while another sends metadata documents,
// album art and station logos and a third reads the session description, the
// state and the status text, and ends the stream with Stop. Every kind runs at
// the same time against its loopback peer. The test is meant for the
// ThreadSanitizer build; plain, it checks that the stream keeps streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ApiStream.h"
#include "support/IcecastServer.h"
#include "support/ShoutStreams.h"
#include "support/TempDir.h"
#include "support/UdpReceiver.h"
#include "support/UvoxServer.h"

namespace {

constexpr int kRate = 48000;
// At 48000 samples a second a block of 1152 lasts 24 ms, so the three seconds make 125 blocks.
constexpr size_t kBlock = 1152;
constexpr int kSeconds = 3;

// The parentheses mark the two adjacent literals as one document. The empty string is a third
// entry, reached by the first test, which cycles through the whole array; the second test uses
// only the first two.
const char* const kDocuments[] = {
    "<metadata><title>One</title><artist>Artist</artist><compact_song>Artist - One</compact_song></metadata>",
    ("<metadata><compact_song>Two</compact_song><_id3><TIT2>Two</TIT2></_id3><_ice><song>Two</song></_ice>"
     "<_shout><TIT2>Two</TIT2></_shout><next_song><compact_song>Three</compact_song></next_song></metadata>"),
    "",
};

struct Case {
  const char* what;
  int protocol;
  int encoder;
  // The peer decides which settings the test fills in for the stream: a port, a folder or a server
  // mount with its login.
  enum Peer { kUdp, kFolder, kIcecast, kShoutcastV1, kUvox } peer;
};

// One stream of the table and the threads that drive it.
class DrivenStream {
 public:
  DrivenStream(const Case& c, const StreamSettings& settings, const std::string& images)
      : case_(c), stream_(c.protocol, c.what), settings_(settings), images_(images) {}

  // The steps run in this order and stop at the first that fails, so a stream never tries to
  // connect without its encoder and settings.
  bool SetUp() { return stream_.SetEncoder(case_.encoder) && stream_.Apply(settings_) && Connect(); }
  std::string Status() const { return stream_.Status(); }

  // Audio is pushed on the calling thread, and the end of the push loop ends the other two. Both
  // are joined before returning, so no call is under way when the caller reads the counters or
  // closes the stream.
  void Run() {
    std::thread metadata([this] { SendMetadata(); });
    std::thread queries([this] { Query(); });
    Push();
    done_ = true;
    metadata.join();
    queries.join();
  }

  bool Close() { return stream_.Close(); }

  // Plain integers are enough: only the thread in Push writes them, and the test reads them after
  // joining that thread.
  int failedPushes = 0;
  int pushesBeforeStop = 0;

 private:
  bool Connect() {
    // The deadline object lives on this stack frame and is handed over by address, so it serves
    // for the duration of this Connect call.
    ConnectDeadline deadline(10000);
    return stream_.Connect(&ConnectDeadline::Callback, &deadline);
  }

  void Push() {
    const StereoTone tone(kRate, kBlock);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < int64_t{kRate} * kSeconds; done += kBlock) {
      // Read before the push, so a block counts as pushed before the Stop even if the flag is set
      // while the call runs.
      const bool beforeStop = !stopped_;
      const int r = stream_.Push(tone.left.data(), tone.right.data(), kBlock, done);
      if (beforeStop) {
        ++pushesBeforeStop;
        if (r < 0) ++failedPushes;
      }
      // Waiting for a point counted from the start, and not for a fixed span, keeps delays from
      // adding up. Block 1 waits until 24 ms, block 2 until 48 ms; a late block is followed
      // without a pause until the pace is met again.
      std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1000000 / kRate));
    }
  }

  // Documents change with a period of three and images with a period of two, so six rounds cover
  // every pairing. Results are ignored, since kinds without metadata or images are driven in the
  // same way.
  void SendMetadata() {
    for (size_t i = 0; !done_; ++i) {
      stream_->UpdateMetadata(stream_.Handle(), kDocuments[i % std::size(kDocuments)]);
      const std::string image = images_ + (i % 2 ? "/art.png" : "/art.jpg");
      stream_->SetAlbumArt(stream_.Handle(), image.c_str());
      stream_->SetStationLogo(stream_.Handle(), image.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The answers are dropped because only the overlap with the other threads matters.
  // StartStreaming is repeated on every pass, also after the Stop, when it has to leave the stream
  // stopping.
  void Query() {
    // Stopping one second before the audio ends leaves pushes running against a stopped stream.
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds - 1);
    while (!done_) {
      (void)stream_->GetSdp(stream_.Handle());
      (void)stream_->GetStatusText(stream_.Handle());
      (void)stream_->GetState(stream_.Handle());
      (void)stream_->IsStreaming(stream_.Handle());
      (void)stream_->IsCongested(stream_.Handle());
      (void)stream_->IsConnected(stream_.Handle());
      (void)stream_->HasEncoder(stream_.Handle());
      (void)stream_->IsPrepared(stream_.Handle());
      (void)stream_->StartStreaming(stream_.Handle());
      if (!stopped_ && std::chrono::steady_clock::now() >= stopAt) {
        stream_->Stop(stream_.Handle());
        // Set only after Stop has returned, and never cleared, so Stop is called once.
        stopped_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A reference, so the table of cases must outlive the stream; in the test it is declared before
  // the streams.
  const Case& case_;
  ApiStream stream_;
  StreamSettings settings_;
  std::string images_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
};

// Each file has the leading bytes of its format followed by 300 filler bytes, enough to be told
// apart by signature but not a picture that could be decoded. The temporary streams close at the
// end of each statement, so the files are complete on return.
void WriteImages(const TempDir& dir) {
  std::ofstream(dir.File("art.png"), std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(300, 'p');
  std::ofstream(dir.File("art.jpg"), std::ios::binary)
      << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(300, 'j');
}

TEST(ConcurrentCalls, EveryKindTakesCallsFromSeveralThreads) {
  const Case cases[] = {
      {"udp", PROTOCOL_UDP, ENCODER_MP3, Case::kUdp},
      {"udp_mpegts", PROTOCOL_UDP_MPEGTS, ENCODER_MP2, Case::kUdp},
      {"rtp", PROTOCOL_RTP, ENCODER_AAC, Case::kUdp},
      {"rtp_mpegts", PROTOCOL_RTP_MPEGTS, ENCODER_MP3, Case::kUdp},
      {"hls_file aac", PROTOCOL_HLS_FILE, ENCODER_AAC, Case::kFolder},
      {"hls_file mp3", PROTOCOL_HLS_FILE, ENCODER_MP3, Case::kFolder},
      {"icecast2x", PROTOCOL_ICECAST2X, ENCODER_MP3, Case::kIcecast},
      {"shoutcast_v1", PROTOCOL_SHOUTCAST_V1, ENCODER_MP3, Case::kShoutcastV1},
      {"shoutcast", PROTOCOL_SHOUTCAST, ENCODER_MP3, Case::kUvox},
  };
  // The servers, receivers and folders are declared before the streams and so are destroyed after
  // them; a peer is still there when its stream goes away.
  IcecastServer icecast;
  ASSERT_TRUE(icecast.Ready()) << icecast.Logs();
  UvoxServer uvox;
  ASSERT_NE(uvox.Port(), 0);
  TempDir images;
  WriteImages(images);

  std::vector<std::unique_ptr<UdpReceiver>> receivers;
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::string> texts;
  // The settings keep raw pointers from c_str() into these strings. Without the reservation a
  // growing vector could move a short string and leave such a pointer dangling.
  texts.reserve(std::size(cases));
  std::vector<std::unique_ptr<DrivenStream>> streams;
  for (const Case& c : cases) {
    // Port 0 is a placeholder here; the UDP and Uvox cases set the real one, and the Icecast cases
    // replace the settings as a whole.
    StreamSettings s = LoopbackSettings(0, RATE_48K, 128000);
    switch (c.peer) {
      case Case::kUdp:
        receivers.push_back(std::make_unique<UdpReceiver>("127.0.0.1", FreeUdpPortPair()));
        s.port = receivers.back()->Port();
        break;
      case Case::kFolder:
        folders.push_back(std::make_unique<TempDir>());
        texts.push_back(folders.back()->Path());
        s.host = texts.back().c_str();
        s.mount = "radio";
        s.segmentDuration = 2.0;
        break;
      case Case::kIcecast:
        s = SourceSettings(icecast.Port(), "/live", IcecastServer::kSourcePassword, RATE_48K, 128000);
        s.tlsVerify = 0;
        break;
      case Case::kShoutcastV1:
        s = SourceSettings(icecast.Port(), IcecastServer::kShoutcastMount, IcecastServer::kSourcePassword,
                           RATE_48K, 128000);
        s.tlsVerify = 0;
        break;
      case Case::kUvox:
        s.port = uvox.Port();
        s.mount = "1";
        s.user = "dj";
        s.password = "hackme";
        break;
    }
    streams.push_back(std::make_unique<DrivenStream>(c, s, images.Path()));
    // Connecting happens one stream at a time, before a driver thread exists, so a failure can
    // leave the test here without threads to join.
    ASSERT_TRUE(streams.back()->SetUp()) << c.what << ": " << streams.back()->Status();
  }

  std::vector<std::thread> drivers;
  // The lambda refers to the element inside the vector, so the vector must not change until the
  // drivers are joined.
  for (auto& s : streams) drivers.emplace_back([&s] { s->Run(); });
  for (std::thread& t : drivers) t.join();

  for (size_t i = 0; i < streams.size(); ++i) {
    // Every block pushed before the Stop was taken.
    EXPECT_EQ(streams[i]->failedPushes, 0) << cases[i].what << ": " << streams[i]->Status();
    // Without this check a stream that pushed nothing would pass the one above with zero failures.
    EXPECT_GT(streams[i]->pushesBeforeStop, 0) << cases[i].what;
    EXPECT_TRUE(streams[i]->Close()) << cases[i].what << ": " << streams[i]->Status();
  }
}

}  // namespace

// A host that re-applies its settings on its driving thread while a title
// update arrives on another: the stored texts that a title update reads (the
// agent, the source-client handle, the prepared output) change under the
// stream's metadata lock. No peer is needed: the settings point at a port
// where nothing listens, so a title request fails at once.
TEST(ConcurrentCalls, SettingsReappliedWhileTitlesArrive) {
  const struct {
    const char* what;
    int protocol;
    int encoder;
  } cases[] = {
      {"shoutcast", PROTOCOL_SHOUTCAST, ENCODER_MP3},
      {"icecast2x", PROTOCOL_ICECAST2X, ENCODER_MP3},
      {"udp_mpegts", PROTOCOL_UDP_MPEGTS, ENCODER_MP2},
      {"rtmp", PROTOCOL_RTMP, ENCODER_AAC},
  };
  // Two texts in turn make each Apply replace the stored agent; both are too long for the usual
  // in-object string buffer, so the replacement touches heap memory that a reader could still be
  // using.
  const char* const agents[] = {"Agent one, long enough to need its own storage",
                                "Agent two, also long enough to need its own storage"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiStream s(c.protocol, c.what);
    ASSERT_TRUE(s.SetEncoder(c.encoder)) << s.Status();
    std::atomic<bool> done{false};
    std::thread titles([&] {
      // Titles are sent without a pause to overlap the settings calls as often as possible. Their
      // results are ignored, as a request to the dead port is expected to fail.
      for (size_t i = 0; !done; ++i) s->UpdateMetadata(s.Handle(), kDocuments[i % 2]);
    });
    for (int i = 0; i < 20; ++i) {
      StreamSettings settings = LoopbackSettings(1, RATE_48K, 128000);
      settings.mount = "/live";
      settings.password = "secret";
      settings.agent = agents[i % 2];
      EXPECT_TRUE(s.Apply(settings)) << s.Status();
    }
    // The title thread uses the stream and the flag of this loop pass, so it is stopped and joined
    // before they go out of scope.
    done = true;
    titles.join();
  }
}
