// Scale: N mp3 128k streams to udp in one process, each paced to the wall
// clock. A pool of worker threads (one per core by default) serves the streams:
// a block is due when the wall clock reaches the audio time it starts at, and
// a free worker pushes the block that fell due first.
// A stream stays in real time when no block of it is pushed more than --lag
// seconds (default 0.2) after it was due, the end of the run included.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "BenchStream.h"
#include "Measure.h"
#include "Runs.h"
#include "Signal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kBitrate = 128000;
// Audio the streams cycle through; each starts at its own place in it.
constexpr double kProgrammeSeconds = 20;

struct Slot {
  std::unique_ptr<BenchStream> stream;
  double phase = 0;   // seconds after the start at which the stream's first block is due
  int64_t start = 0;  // first sample of the programme it reads
  double maxLag = 0;
  bool failed = false;
};

struct Due {
  double at;  // seconds after the start
  Slot* slot;
  bool operator>(const Due& o) const { return at > o.at; }
};

// The streams' next blocks in the order they fall due; any worker takes the
// earliest, so no stream waits behind a busy worker while another idles.
struct Shared {
  const Programme* programme;
  int block;      // samples per push: whole frames
  int64_t cycle;  // samples of the programme used, a whole number of frames
  Clock::time_point t0, end;
  std::mutex mutex;
  bool leader = false;                 // a worker waits for the earliest block
  std::condition_variable leaderWake;  // that worker: the earliest block changed
  std::condition_variable followers;   // the others: the wait is free
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
  int failures = 0;
  int64_t pushNanoseconds = 0;  // thread CPU time spent inside PushAudio
};

double Since(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int64_t ThreadCpuNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Due time of a stream's next block, in seconds after the start.
double DueOf(const Slot& slot) { return slot.phase + static_cast<double>(slot.stream->Pushed()) / kRate; }

Clock::time_point WallOf(const Shared& shared, double at) {
  return shared.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

// Leader and followers: one worker waits for the earliest block and takes it,
// handing the wait to an idle worker first, so that each block wakes one thread.
void Serve(Shared& shared) {
  int64_t pushCpu = 0;
  std::unique_lock lock(shared.mutex);
  for (;;) {
    while (shared.leader && Clock::now() < shared.end) shared.followers.wait_until(lock, shared.end);
    if (Clock::now() >= shared.end) break;
    shared.leader = true;
    Due next{};
    bool taken = false;
    while (Clock::now() < shared.end) {
      const auto wake =
          shared.due.empty() ? shared.end : std::min(shared.end, WallOf(shared, shared.due.top().at));
      if (Clock::now() < wake) {
        shared.leaderWake.wait_until(lock, wake);
        continue;
      }
      next = shared.due.top();
      shared.due.pop();
      taken = true;
      break;
    }
    shared.leader = false;
    shared.followers.notify_one();
    if (!taken) break;

    lock.unlock();
    Slot& slot = *next.slot;
    slot.maxLag = std::max(slot.maxLag, Since(shared.t0, Clock::now()) - next.at);
    const int64_t at = (slot.start + slot.stream->Pushed()) % shared.cycle;
    const int64_t cpu0 = ThreadCpuNanoseconds();
    const bool pushed = slot.stream->Push(shared.programme->left.data() + at,
                                          shared.programme->right.data() + at, shared.block);
    pushCpu += ThreadCpuNanoseconds() - cpu0;
    lock.lock();
    if (!pushed) {
      slot.failed = true;
      ++shared.failures;
      continue;
    }
    shared.due.push({DueOf(slot), &slot});
    // The leader may be waiting for a later block than this one.
    if (shared.due.top().slot == &slot) shared.leaderWake.notify_one();
  }
  shared.pushNanoseconds += pushCpu;
  shared.followers.notify_all();
}

// Every stream needs a socket; the soft limit is often far below the hard one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int ScaleRun(const Module& module, const Args& args) {
  const int count = static_cast<int>(args.Number("streams", 1));
  const double seconds = args.Number("seconds", 10);
  const double lagLimit = args.Number("lag", 0.2);
  const int frames = static_cast<int>(args.Number("frames", 1));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int workers = std::clamp(static_cast<int>(args.Number("workers", cores)), 1, std::max(count, 1));
  if (count < 1 || seconds <= 0 || frames < 1)
    return Fail(kExitUsage, "--streams, --seconds and --frames must be positive");
  RaiseDescriptorLimit();

  const ModuleApi& api = module.Api();
  ModuleStart start(api);
  if (!start.Started()) return Fail(kExitFailed, "GlobalInit failed");
  const Programme programme(kRate, kProgrammeSeconds);
  const long long rssBefore = ResidentBytes();

  StreamSpec spec;
  spec.protocol = PROTOCOL_UDP;
  spec.encoder = ENCODER_MP3;
  spec.rate = kRate;
  spec.bitrate = kBitrate;
  spec.port = ClosedUdpPort();
  std::vector<Slot> slots(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots[static_cast<size_t>(i)];
    slot.stream = std::make_unique<BenchStream>(api);
    const std::string name = "scale" + std::to_string(i);
    if (std::string error = slot.stream->Prepare(spec, name.c_str()); !error.empty())
      return Fail(kExitFailed, "stream " + std::to_string(i) + ": " + error);
    if (std::string error = slot.stream->Start(); !error.empty())
      return Fail(kExitFailed, "stream " + std::to_string(i) + ": " + error);
  }

  Shared shared;
  shared.programme = &programme;
  const int frame = slots[0].stream->FrameSize();
  if (frame <= 0) return Fail(kExitFailed, "the stream reports no frame size");
  shared.block = frame * frames;
  shared.cycle = programme.samples / shared.block * shared.block - shared.block;
  const double blockSeconds = static_cast<double>(shared.block) / kRate;
  for (int i = 0; i < count; ++i) {
    // Spread over one block, so that the streams' blocks do not all fall due together.
    slots[static_cast<size_t>(i)].phase = blockSeconds * i / count;
    slots[static_cast<size_t>(i)].start = (static_cast<int64_t>(i) * 7919 * shared.block) % shared.cycle;
  }
  for (Slot& slot : slots) shared.due.push({DueOf(slot), &slot});

  shared.t0 = Clock::now() + std::chrono::milliseconds(100);
  shared.end =
      shared.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::this_thread::sleep_until(shared.t0);
  const CpuTimes cpu0 = ProcessCpu();
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(Serve, std::ref(shared));
  }
  const CpuTimes cpu = ProcessCpu() - cpu0;
  const long long rssRun = ResidentBytes();

  int realTime = 0;
  std::vector<double> lags;
  double audioSeconds = 0;
  const double total = Since(shared.t0, shared.end);
  for (Slot& slot : slots) {
    // A stream that ended behind the clock was late by that much.
    if (!slot.failed) slot.maxLag = std::max(slot.maxLag, total - DueOf(slot));
    audioSeconds += static_cast<double>(slot.stream->Pushed()) / kRate;
    lags.push_back(slot.maxLag);
    if (!slot.failed && slot.maxLag <= lagLimit) ++realTime;
  }
  std::sort(lags.begin(), lags.end());
  for (Slot& slot : slots) slot.stream->Finish();

  ResultLine()
      .Add("streams", static_cast<long long>(count))
      .Add("workers", static_cast<long long>(workers))
      .Add("block", static_cast<long long>(shared.block))
      .Add("realtime", static_cast<long long>(realTime))
      .Add("failed", static_cast<long long>(shared.failures))
      .Add("maxlag", lags.back())
      .Add("medianlag", lags[lags.size() / 2])
      .Add("cpu", cpu.Total())
      .Add("sys", cpu.sys)
      .Add("audio", audioSeconds)
      // Per second of audio pushed: a stream in real time pushes one each second.
      .Add("cpu_per_stream", cpu.Total() / audioSeconds)
      .Add("push_cpu_per_stream", shared.pushNanoseconds / 1e9 / audioSeconds)
      .Add("rss_before", rssBefore)
      .Add("rss_run", rssRun)
      .Add("rss_per_stream", (rssRun - rssBefore) / count)
      .Print();
  return kExitOk;
}
