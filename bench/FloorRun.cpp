// Encoder floor, the module's side: the programme pushed as fast as possible,
// one frame per call, into a udp stream whose datagrams go to a closed local
// port. Only the push loop is timed, as bare-encode times only its encode loop.
#include "BenchKinds.h"
#include "BenchStream.h"
#include "Measure.h"
#include "Runs.h"
#include "Signal.h"

namespace {

// Out of line so that a profiler can count this loop alone (callgrind --toggle-collect=PushAll).
[[gnu::noinline]] bool PushAll(BenchStream& stream, const Programme& programme, int frame) {
  for (int64_t at = 0; at + frame <= programme.samples; at += frame)
    if (!stream.Push(programme.left.data() + at, programme.right.data() + at, frame)) return false;
  return true;
}

}  // namespace

int FloorRun(const Module& module, const Args& args) {
  const BenchKind* kind = FindBenchKind(args.Text("kind").c_str());
  if (!kind) return Fail(kExitUsage, "--kind mp3|aac|heaac|opus|flac|s16le is needed");
  const ModuleApi& api = module.Api();
  ModuleStart start(api);
  if (!start.Started()) return Fail(kExitFailed, "GlobalInit failed");

  StreamSpec spec;
  spec.protocol = PROTOCOL_UDP;
  spec.encoder = kind->encoder;
  spec.rate = kind->rate;
  spec.bitrate = kind->bitrate;
  spec.port = ClosedUdpPort();
  BenchStream stream(api);
  if (std::string error = stream.Prepare(spec, "floor"); !error.empty())
    return Fail(stream.NotBuilt() ? kExitNotBuilt : kExitFailed, error);
  if (std::string error = stream.Start(); !error.empty()) return Fail(kExitFailed, error);
  const int frame = stream.FrameSize();
  if (frame <= 0) return Fail(kExitFailed, "the stream reports no frame size");

  const Programme programme(kind->rate, args.Number("seconds", 120));
  const CpuTimes cpu0 = ProcessCpu();
  const double wall0 = WallSeconds();
  const bool pushed = PushAll(stream, programme, frame);
  const CpuTimes cpu = ProcessCpu() - cpu0;
  const double wall = WallSeconds() - wall0;
  if (!pushed) return Fail(kExitFailed, stream.Error("PushAudio"));
  if (std::string error = stream.Finish(); !error.empty()) return Fail(kExitFailed, error);

  ResultLine()
      .Add("kind", std::string(kind->name))
      .Add("cpu", cpu.Total())
      .Add("user", cpu.user)
      .Add("sys", cpu.sys)
      .Add("wall", wall)
      .Add("frame", static_cast<long long>(frame))
      .Print();
  return kExitOk;
}
