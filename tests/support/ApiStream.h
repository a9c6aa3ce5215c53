// A stream driven through the module's operation table, as a host drives it:
// create, select the encoder, apply settings, connect, push audio, close.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/Creators.h"
#include "ventrix.h"

// The operation table, with the module started once for the test binary. The
// creators are registered again on every call, since tests of the registry
// may have replaced them with test classes.
inline const ModuleApi* Api() {
  static const ModuleApi* api = [] {
    const ModuleApi* a = TALVEX_Ventrix_Init();
    a->GlobalInit();
    return a;
  }();
  RegisterStreamerCreators();
  return api;
}

// Settings a host would pass: the defaults, a loopback host and a port. A
// bitrate of 0 keeps the default, as a host does for the lossless kinds.
inline StreamSettings LoopbackSettings(uint16_t port, int rateIndex = RATE_48K, int bitrate = 128000) {
  StreamSettings s;
  Api()->GetDefaultSettings(&s);
  s.host = "127.0.0.1";
  s.port = port;
  s.sampleRateIndex = rateIndex;
  if (bitrate != 0) s.bitrate = bitrate;
  return s;
}

class ApiStream {
 public:
  ApiStream(int protocolKind, const char* name) : api_(Api()), h_(api_->CreateStream(protocolKind, name)) {}
  ApiStream(const ApiStream&) = delete;
  ApiStream& operator=(const ApiStream&) = delete;
  ~ApiStream() {
    if (h_) api_->DestroyStream(h_);
  }

  StreamHandle* Handle() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  const ModuleApi* operator->() const { return api_; }

  bool SetEncoder(int kind) { return api_->SetEncoder(h_, kind); }
  bool Apply(const StreamSettings& s) { return api_->ApplySettings(h_, &s); }
  bool Connect(TimeoutCallback callback = nullptr, void* user = nullptr) {
    return api_->Connect(h_, callback, user);
  }
  bool Close() { return api_->Close(h_); }
  int State() const { return api_->GetState(h_); }
  std::string Status() const { return api_->GetStatusText(h_); }
  int FrameSize() const { return api_->GetFrameSize(h_); }
  int Channels() const { return api_->GetChannels(h_); }

  // Pushes `count` samples per channel in one call, the first at `pts`.
  int Push(const float* left, const float* right, uint64_t count, int64_t pts,
           TimeoutCallback callback = nullptr, void* user = nullptr) {
    return api_->PushAudio(h_, nullptr, left, right, count, pts, callback, user);
  }

 private:
  const ModuleApi* api_;
  StreamHandle* h_;
};

// A stereo test tone: 440 Hz left, 1000 Hz right, at half scale.
struct StereoTone {
  StereoTone(int rate, size_t samples) : left(samples), right(samples) {
    for (size_t i = 0; i < samples; ++i) {
      left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / rate));
      right[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
    }
  }
  std::vector<float> left, right;
};

// Pushes the whole tone in blocks of `block` samples, paced at the audio's own
// speed when `realTime` is set (as a live source would). Answers the first
// negative result of PushAudio, else 0.
inline int PushTone(ApiStream& s, const StereoTone& tone, int rate, size_t block, bool realTime) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < tone.left.size();) {
    const size_t n = std::min(block, tone.left.size() - done);
    if (int r = s.Push(tone.left.data() + done, tone.right.data() + done, n, static_cast<int64_t>(done));
        r < 0)
      return r;
    done += n;
    if (realTime)
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(static_cast<int64_t>(done) * 1000000 / rate));
  }
  return 0;
}

// One stretch of a live push: the samples from `from` to `until` at the
// audio's own pace (the clock starts at `from`), ended early by a failed push
// or a failed stream. Answers the longest push in seconds, where it stopped
// and the last push's result.
struct PacedRun {
  double longestPush = 0;
  size_t done = 0;
  int result = 0;
};
inline PacedRun PushPaced(ApiStream& s, const StereoTone& tone, int rate, size_t block, size_t from,
                          size_t until, TimeoutCallback callback = nullptr, void* user = nullptr) {
  PacedRun run;
  const auto start = std::chrono::steady_clock::now();
  for (run.done = from; run.done < until;) {
    const size_t n = std::min(block, until - run.done);
    const auto before = std::chrono::steady_clock::now();
    run.result = s.Push(tone.left.data() + run.done, tone.right.data() + run.done, n,
                        static_cast<int64_t>(run.done), callback, user);
    run.longestPush = std::max(
        run.longestPush, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    run.done += n;
    if (run.result < 0 || s.State() == STATE_FAILED) break;
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<int64_t>(run.done - from) * 1000000 / rate));
  }
  return run;
}
