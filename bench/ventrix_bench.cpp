// Benchmark host: loads the built module by path and drives it through its
// operation table only. bench/run.sh runs it; each run prints one result line.
//
// clang-format off
//   ventrix-bench floor   --kind K [--seconds 120]
//   ventrix-bench deliver --protocol P --kind K --wav FILE
//                         [--host H] [--port N] [--mount M] [--user U] [--password W] [--bitrate B]
//   ventrix-bench scale   --streams N [--seconds 10] [--lag 0.2] [--workers W] [--frames 1]
//   ventrix-bench idle    [--streams 20]
//   ventrix-bench probe   --protocol P    exit 0 when the module has the kind, 3 when not
//   ventrix-bench wav     --out FILE --rate HZ [--seconds 120]
// clang-format on
// --module PATH loads another build of the module.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Runs.h"
#include "WavFile.h"

namespace {

int Probe(const Module& module, const Args& args) {
  const ModuleApi& api = module.Api();
  const int kind = module.ProtocolKind(args.Text("protocol"));
  if (kind < 0) return Fail(kExitUsage, "unknown --protocol " + args.Text("protocol"));
  ModuleStart start(api);
  if (!start.Started()) return Fail(kExitFailed, "GlobalInit failed");
  StreamHandle* h = api.CreateStream(kind, "probe");
  if (!h) return kExitNotBuilt;
  api.DestroyStream(h);
  return kExitOk;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ventrix-bench floor|deliver|scale|idle|probe|wav [--flag value]...\n"
               "  (see the comment at the top of bench/ventrix_bench.cpp)\n");
  return kExitUsage;
}

}  // namespace

std::string Args::Parse(int argc, char** argv, int first) {
  for (int i = first; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return std::string("not a flag: ") + argv[i];
    if (i + 1 >= argc) return std::string("no value for ") + argv[i];
    values_[argv[i] + 2] = argv[i + 1];
  }
  return {};
}

std::string Args::Text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Args::Number(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : std::atof(it->second.c_str());
}

int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "ventrix-bench: %s\n", text.c_str());
  return code;
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  Args args;
  if (std::string error = args.Parse(argc, argv, 2); !error.empty()) return Fail(kExitUsage, error);

  if (mode == "wav") {
    const std::string out = args.Text("out");
    if (out.empty()) return Fail(kExitUsage, "--out is needed");
    std::string error =
        WriteProgrammeWav(out, static_cast<int>(args.Number("rate", 44100)), args.Number("seconds", 120));
    return error.empty() ? kExitOk : Fail(kExitFailed, error);
  }

  Module module;
  if (std::string error = module.Load(args.Text("module", VENTRIX_BENCH_MODULE)); !error.empty())
    return Fail(kExitFailed, error);
  if (mode == "floor") return FloorRun(module, args);
  if (mode == "deliver") return DeliverRun(module, args);
  if (mode == "scale") return ScaleRun(module, args);
  if (mode == "idle") return IdleRun(module, args);
  if (mode == "probe") return Probe(module, args);
  return Usage();
}
