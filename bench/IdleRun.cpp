// Idle prepared stream: the resident memory that preparing one more mp3 128k
// udp stream adds (CreateStream, SetEncoder, ApplySettings; not connected).
// The first stream also maps the encoder's code and the allocator's pools, so
// it is reported apart; the cost of each one after it is the mean of --streams.
#include <memory>
#include <vector>

#include "BenchStream.h"
#include "Measure.h"
#include "Runs.h"

int IdleRun(const Module& module, const Args& args) {
  const int count = static_cast<int>(args.Number("streams", 20));
  if (count < 1) return Fail(kExitUsage, "--streams must be positive");
  const ModuleApi& api = module.Api();
  ModuleStart start(api);
  if (!start.Started()) return Fail(kExitFailed, "GlobalInit failed");

  StreamSpec spec;
  spec.port = ClosedUdpPort();
  std::vector<std::unique_ptr<BenchStream>> streams;
  auto prepareOne = [&]() -> std::string {
    streams.push_back(std::make_unique<BenchStream>(api));
    return streams.back()->Prepare(spec, ("idle" + std::to_string(streams.size())).c_str());
  };

  const long long before = ResidentBytes();
  if (std::string error = prepareOne(); !error.empty()) return Fail(kExitFailed, error);
  const long long afterFirst = ResidentBytes();
  for (int i = 0; i < count; ++i)
    if (std::string error = prepareOne(); !error.empty()) return Fail(kExitFailed, error);
  const long long afterAll = ResidentBytes();

  ResultLine()
      .Add("first", afterFirst - before)
      .Add("each", (afterAll - afterFirst) / count)
      .Add("streams", static_cast<long long>(count))
      .Print();
  return kExitOk;
}
