// Delivery, the module's side: a WAV file read block by block and pushed as
// fast as possible to one destination, the job the ffmpeg command line does
// beside it. The script measures the whole process (CPU time, peak RSS).
#include <vector>

#include "BenchKinds.h"
#include "BenchStream.h"
#include "Measure.h"
#include "Runs.h"
#include "WavFile.h"

int DeliverRun(const Module& module, const Args& args) {
  const ModuleApi& api = module.Api();
  const BenchKind* kind = FindBenchKind(args.Text("kind").c_str());
  if (!kind) return Fail(kExitUsage, "--kind mp3|aac|heaac|opus|flac|s16le is needed");
  StreamSpec spec;
  spec.protocol = module.ProtocolKind(args.Text("protocol"));
  if (spec.protocol < 0) return Fail(kExitUsage, "unknown --protocol " + args.Text("protocol"));
  WavInput wav;
  // The file is opened before the module starts, so a bad path or format ends as a usage error
  // with nothing to shut down.
  if (std::string error = wav.Open(args.Text("wav")); !error.empty()) return Fail(kExitUsage, error);

  // Declared before the stream, so it is destroyed after it on every return path.
  ModuleStart start(api);
  if (!start.Started()) return Fail(kExitFailed, "GlobalInit failed");
  spec.encoder = kind->encoder;
  // The rate comes from the file and not from the kind's table entry, because the samples are
  // pushed as read, without resampling.
  spec.rate = wav.Rate();
  spec.bitrate = static_cast<int>(args.Number("bitrate", kind->bitrate));
  spec.host = args.Text("host", "127.0.0.1");
  spec.port = static_cast<int>(args.Number("port", 0));
  // Only the kinds in this range of the enum get a closed local port when none is given; the
  // others keep 0.
  if (spec.port == 0 && (spec.protocol >= PROTOCOL_RTP && spec.protocol <= PROTOCOL_UDP_MPEGTS))
    spec.port = ClosedUdpPort();
  spec.mount = args.Text("mount");
  spec.user = args.Text("user");
  spec.password = args.Text("password");

  BenchStream stream(api);
  if (std::string error = stream.Prepare(spec, "deliver"); !error.empty())
    return Fail(stream.NotBuilt() ? kExitNotBuilt : kExitFailed, error);
  if (std::string error = stream.Start(); !error.empty()) return Fail(kExitFailed, error);
  // A stream that reports no frame size is fed in blocks of 1024 samples.
  const int block = stream.FrameSize() > 0 ? stream.FrameSize() : 1024;
  std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
  // Read answers 0 at the end of the data, which ends the loop. The last block may be short: 2500
  // samples in blocks of 1152 go out as 1152, 1152 and 196.
  while (const int got = wav.Read(left.data(), right.data(), block))
    if (!stream.Push(left.data(), right.data(), got)) return Fail(kExitFailed, stream.Error("PushAudio"));
  // Seconds of audio, not of running time: 441000 samples at 44100 Hz give 10.
  const double seconds = static_cast<double>(stream.Pushed()) / spec.rate;
  if (std::string error = stream.Finish(); !error.empty()) return Fail(kExitFailed, error);
  ResultLine().Add("seconds", seconds).Add("frame", static_cast<long long>(block)).Print();
  return kExitOk;
}
