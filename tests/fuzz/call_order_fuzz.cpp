// Random orders of the table's calls on every kind that the module creates:
// SetEncoder, ApplySettings with mostly sane records, Connect with and without
// a callback, PushAudio with odd counts and jumping time stamps (at and across
// both ends of their range), StartStreaming, Stop, Close, SetFailure,
// UpdateMetadata, the queries and DestroyStream. The stream points at a
// loopback sink the target runs itself, at a port that accepts and closes at
// once, or at a closed port. After every call the state contract is checked: a
// PushAudio that answers -1 leaves the stream FAILED with a text, Connect
// answers true only when connected, the predicates agree with GetState, and no
// call outlives its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "FuzzModule.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits that a callback can end are ended after this long.
constexpr auto kHostWait = std::chrono::milliseconds(40);
// The longest any one call may take: the module's own limits (a few seconds
// for a connect or a drain) with room to spare, well below the 20 s after
// which the run takes an input for a hang.
constexpr auto kCallBound = std::chrono::seconds(9);
// No further call is made once an input has run this long.
constexpr auto kInputBudget = std::chrono::seconds(6);
constexpr int kMaxCalls = 32;
constexpr int kMaxSamples = 6000;
constexpr int64_t kMinPts = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxPts = std::numeric_limits<int64_t>::max();
// A few frames of the largest size.
constexpr int64_t kNearEnd = 4 * kMaxSamples;

constexpr const char* kDocument = "<metadata><compact_song>Artist - Title</compact_song></metadata>";

enum class Port { kSink, kRefusing, kClosed };

// What the sink answers when it accepts a connection of a kind: enough for the
// source connect of the kinds whose first answer is a line; the others get
// nothing and their connects end by the callback or their own limits.
const char* Greeting(int kind) {
  switch (kind) {
    case PROTOCOL_ICECAST2X:
    case PROTOCOL_ICECAST20:
      return "HTTP/1.0 200 OK\r\n\r\n";
    case PROTOCOL_SHOUTCAST_V1:
      return "OK2\r\nicy-caps:11\r\n\r\n";
    default:
      return "";
  }
}

// Kinds whose connect ends at once on every port the target offers, so that a
// Connect without a callback is bounded by more than the module's word.
bool AnswersAtOnce(int kind) {
  switch (kind) {
    case PROTOCOL_ICECAST2X:
    case PROTOCOL_ICECAST20:
    case PROTOCOL_SHOUTCAST_V1:
    case PROTOCOL_UDP:
    case PROTOCOL_UDP_MPEGTS:
    case PROTOCOL_RTP:
    case PROTOCOL_RTP_MPEGTS:
    case PROTOCOL_HLS_FILE:
      return true;
    default:
      return false;
  }
}

// The loopback peers, served by one thread for the life of the process: a
// sink on one port number (TCP: greets and drains; UDP: drains), a TCP port
// that accepts and closes, and a port on which nothing listens or is bound
// for UDP.
class Peers {
 public:
  Peers() : thread_([this] { Serve(); }) {}

  uint16_t PortOf(Port p) const {
    switch (p) {
      case Port::kSink:
        return sink_.port;
      case Port::kRefusing:
        return refusing_.port;
      case Port::kClosed:
        return closed_.port;
    }
    return 0;
  }
  void SetGreeting(const char* text) { greeting_.store(text); }

 private:
  // A UDP socket on the sink's port number, or none when it is taken.
  static int UdpOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  void Serve() {
    std::vector<int> clients;
    char sink[65536];
    for (;;) {
      std::vector<pollfd> fds{{sink_.fd, POLLIN, 0}, {refusing_.fd, POLLIN, 0}, {udp_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(sink_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          const std::string text = greeting_.load();
          LoopbackPeer::SendAll(c, text.data(), text.size());
          clients.push_back(c);
        }
      }
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(refusing_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
      if (udp_ >= 0 && (fds[2].revents & POLLIN)) (void)::recv(udp_, sink, sizeof sink, 0);
      std::vector<int> open;
      for (size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ::recv(fds[i].fd, sink, sizeof sink, 0) == 0) {
          ::close(fds[i].fd);
        } else if (fds[i].revents & (POLLERR | POLLHUP)) {
          ::close(fds[i].fd);
        } else {
          open.push_back(fds[i].fd);
        }
      }
      clients.swap(open);
    }
  }

  LoopbackEndpoint sink_{SOCK_STREAM};
  LoopbackEndpoint refusing_{SOCK_STREAM};
  // A bound UDP socket: a TCP connect to its port is refused, datagrams queue there unread.
  LoopbackEndpoint closed_{SOCK_DGRAM};
  int udp_ = UdpOn(sink_.port);
  std::atomic<const char*> greeting_{""};
  std::thread thread_;
};

Peers& ThePeers() {
  static Peers* peers = new Peers;  // runs until the process ends
  return *peers;
}

struct HostClock {
  Clock::time_point end;
};

int HostTimeout(void* user, int) { return Clock::now() >= static_cast<HostClock*>(user)->end ? 1 : 0; }

// The host's clock runs on past the end of the range and wraps, as a 64-bit counter does.
int64_t Wrapped(int64_t pts, uint64_t step) { return static_cast<int64_t>(static_cast<uint64_t>(pts) + step); }

[[noreturn]] void Broken(const char* call, int kind, const std::string& what) {
  std::fprintf(stderr, "call-order contract broken after %s on kind %d: %s\n", call, kind, what.c_str());
  std::abort();
}

class Driver {
 public:
  Driver(FuzzedDataProvider& in, int kind, std::string folder)
      : in_(in), kind_(kind), folder_(std::move(folder)), api_(FuzzApi()) {
    for (int i = 0; i < kMaxSamples; ++i) samples_[i] = 0.5f * std::sin(i * 0.0625f);
    Create();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    if (h_) Timed("DestroyStream", [&] { api_->DestroyStream(h_); });
  }

  void Step() {
    if (!h_) Create();
    if (!h_) return;
    switch (in_.ConsumeIntegralInRange<int>(0, 13)) {
      case 0:
        Timed("SetEncoder", [&] { api_->SetEncoder(h_, in_.ConsumeIntegralInRange<int>(-1, ENCODER_SMPTE302M + 1)); });
        break;
      case 1:
      case 2:
        ApplySettings();
        break;
      case 3:
      case 4:
        Connect();
        break;
      case 5:
      case 6:
      case 7:
        Push();
        break;
      case 8:
        Timed("StartStreaming", [&] { api_->StartStreaming(h_); });
        break;
      case 9:
        Timed("Stop", [&] { api_->Stop(h_); });
        break;
      case 10:
        Timed("Close", [&] { api_->Close(h_); });
        break;
      case 11: {
        // Never empty: a failure the host gives keeps its text, which the contract checks.
        const std::string text = "host failure " + in_.ConsumeRandomLengthString(64);
        Timed("SetFailure", [&] { api_->SetFailure(h_, text.c_str()); });
        break;
      }
      case 12: {
        const std::string doc = in_.ConsumeBool() ? kDocument : in_.ConsumeRandomLengthString(256);
        Timed("UpdateMetadata", [&] { api_->UpdateMetadata(h_, doc.c_str()); });
        break;
      }
      default:
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
          Timed("DestroyStream", [&] { api_->DestroyStream(h_); });
          h_ = nullptr;
        } else {
          Queries();
        }
        break;
    }
    if (h_) CheckPredicates("the call");
  }

 private:
  void Create() {
    h_ = api_->CreateStream(kind_, "fuzz");
    if (h_ && kind_ == PROTOCOL_HLS_SYNC)
      api_->SetSubProtocol(h_, in_.PickValueInArray({PROTOCOL_HLS_FILE, PROTOCOL_HLS_FTP, PROTOCOL_HLS_SFTP}));
  }

  template <class F>
  void Timed(const char* call, F&& body) {
    const Clock::time_point start = Clock::now();
    body();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (took > kCallBound) Broken(call, kind_, "the call outlived its bound");
    // Slow calls are what make an input slow: name them for the one who replays it.
    if (took > std::chrono::seconds(1)) std::fprintf(stderr, "%s took %.1f s on kind %d\n", call, took.count(), kind_);
  }

  void ApplySettings() {
    port_ = in_.PickValueInArray({Port::kSink, Port::kSink, Port::kRefusing, Port::kClosed});
    StreamSettings s = FuzzLoopbackSettings(ThePeers().PortOf(port_));
    s.mount = "/fuzz";
    s.user = "source";
    s.password = "hackme";
    s.bitrate = in_.PickValueInArray({32000, 64000, 128000, 192000, 320000});
    s.segmentDuration = in_.PickValueInArray({1.0, 2.0});
    s.listSize = 3;
    s.tlsVerify = 0;
    if (kind_ == PROTOCOL_HLS_FILE || kind_ == PROTOCOL_HLS_SYNC) {
      s.host = folder_.c_str();
      s.mount = "radio";
    }
    if (kind_ == PROTOCOL_SHOUTCAST) s.mount = "1";
    // One record in eight is odd in its numbers.
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
      s.bitrate = in_.ConsumeIntegral<int32_t>();
      s.sampleRateIndex = in_.ConsumeIntegralInRange<int32_t>(-1, 10);
      s.channelMode = in_.ConsumeIntegralInRange<int32_t>(-1, 3);
      s.segmentDuration = in_.ConsumeFloatingPoint<double>();
      s.payloadSize = in_.ConsumeIntegral<int32_t>();
      s.fecKind = in_.ConsumeIntegralInRange<int32_t>(-1, 3);
      s.fecLevel = in_.ConsumeIntegralInRange<int32_t>(-1, 11);
    }
    Timed("ApplySettings", [&] { api_->ApplySettings(h_, &s); });
  }

  void Connect() {
    ThePeers().SetGreeting(Greeting(kind_));
    const bool callback = !AnswersAtOnce(kind_) || in_.ConsumeBool();
    HostClock clock{Clock::now() + kHostWait};
    uint8_t ok = 0;
    Timed("Connect", [&] { ok = api_->Connect(h_, callback ? HostTimeout : nullptr, &clock); });
    const int state = api_->GetState(h_);
    if (ok && state != STATE_CONNECTED && state != STATE_STREAMING && state != STATE_CONGESTED)
      Broken("Connect", kind_, "answered true in state " + std::to_string(state));
  }

  void Push() {
    const uint64_t count = in_.PickValueInArray<uint64_t>({0, 1, 17, 575, 1023, 1024, 1152, 2048, 4095, 6000});
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        pts_ = Wrapped(pts_, uint64_t{1} << in_.ConsumeIntegralInRange<int>(10, 62));
        break;
      case 1:
        pts_ = in_.ConsumeIntegralInRange<int64_t>(-100000, 100000);
        break;
      case 2:
        pts_ = in_.ConsumeIntegral<int64_t>();
        break;
      case 3: {
        // At an end of the range, or a few frames either side of it: the
        // pushes that follow run across it. One draw after the other, so that
        // an input replays alike whatever the compiler.
        const int64_t end = in_.ConsumeBool() ? kMinPts : kMaxPts;
        pts_ = Wrapped(end, static_cast<uint64_t>(in_.ConsumeIntegralInRange<int64_t>(-kNearEnd, kNearEnd)));
        break;
      }
      case 4:
        // A short step either way, across an end when the clock is near one.
        pts_ = Wrapped(pts_, static_cast<uint64_t>(in_.ConsumeIntegralInRange<int64_t>(-kNearEnd, kNearEnd)));
        break;
      default:
        break;
    }
    const bool planes = in_.ConsumeIntegralInRange<int>(0, 15) != 0;
    HostClock clock{Clock::now() + kHostWait};
    int rc = 0;
    Timed("PushAudio", [&] {
      rc = api_->PushAudio(h_, nullptr, planes ? samples_.data() : nullptr, planes ? samples_.data() : nullptr,
                           count, pts_, HostTimeout, &clock);
    });
    pts_ = Wrapped(pts_, count);
    if (rc == -1) {
      const int state = api_->GetState(h_);
      const std::string text = api_->GetStatusText(h_);
      if (state != STATE_FAILED || text.empty())
        Broken("PushAudio", kind_, "-1 in state " + std::to_string(state) + " with text \"" + text + "\"");
    }
  }

  void Queries() {
    Timed("queries", [&] {
      (void)api_->GetStatusText(h_);
      (void)api_->GetSdp(h_);
      (void)api_->GetFrameSize(h_);
      (void)api_->GetChannels(h_);
      (void)api_->IsPlanarInput(h_);
      CapabilityRecord record;
      api_->GetCapabilities(h_, &record);
      (void)api_->GetEncoderFlags(h_);
      (void)api_->GetEncoderMask(h_);
      (void)api_->GetCapabilityFlags(h_);
      (void)api_->UsesSubProtocol(h_);
      (void)api_->GetMinBitrate(h_, 2, 48000);
      (void)api_->GetMaxBitrate(h_, 2, 48000);
      (void)api_->GetBestSampleRate(h_, 2, 128000);
      (void)api_->GetSampleRateMask(h_, 2, 128000);
      (void)api_->GetServerKey(h_);
    });
  }

  // Taken only when the state did not move meanwhile (a stream's own thread
  // may fail it at any time).
  void CheckPredicates(const char* after) {
    const int state = api_->GetState(h_);
    const bool streaming = api_->IsStreaming(h_) != 0;
    const bool congested = api_->IsCongested(h_) != 0;
    const bool connected = api_->IsConnected(h_) != 0;
    const bool encoder = api_->HasEncoder(h_) != 0;
    const bool prepared = api_->IsPrepared(h_) != 0;
    if (api_->GetState(h_) != state) return;
    if (state < STATE_IDLE || state > STATE_CONGESTED) Broken(after, kind_, "state " + std::to_string(state));
    if (streaming != (state == STATE_STREAMING || state == STATE_CONGESTED) ||
        congested != (state == STATE_CONGESTED) || connected != (state == STATE_CONNECTED) ||
        encoder != (state > STATE_IDLE) || prepared != (state > STATE_ENCODER_SET))
      Broken(after, kind_, "a predicate disagrees with state " + std::to_string(state));
  }

  FuzzedDataProvider& in_;
  const int kind_;
  const std::string folder_;
  const ModuleApi* api_;
  StreamHandle* h_ = nullptr;
  Port port_ = Port::kSink;
  int64_t pts_ = 0;
  std::array<float, kMaxSamples> samples_{};
};

// A folder of its own for each input's files, removed with the object.
struct InputFolder {
  InputFolder() {
    char name[] = "/tmp/ventrix-call-order-XXXXXX";
    if (::mkdtemp(name)) path = name;
  }
  InputFolder(const InputFolder&) = delete;
  InputFolder& operator=(const InputFolder&) = delete;
  ~InputFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzApi();
  ThePeers();
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange<int>(PROTOCOL_ICECAST2X, PROTOCOL_RTMPTS);
  InputFolder folder;
  if (folder.path.empty()) return 0;
  const Clock::time_point start = Clock::now();
  {
    Driver driver(in, kind, folder.path);
    for (int i = 0; i < kMaxCalls && in.remaining_bytes() > 0 && Clock::now() - start < kInputBudget; ++i)
      driver.Step();
  }
  return 0;
}
