#include "StreamRun.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "AudioPump.h"
#include "Interrupt.h"
#include "Module.h"
#include "Pacer.h"
#include "RateConverter.h"
#include "Report.h"
#include "Title.h"
#include "ToneSource.h"
#include "WavReader.h"

namespace {

constexpr const char* kStreamName = "host";
// The one rate that the resampler bank converts from.
constexpr int kBankInputRate = 48000;
// Block when the stream reports no frame size.
constexpr int kFallbackBlock = 1024;
constexpr std::chrono::seconds kPushInterruptGrace{2};

struct StreamDestroyer {
  const ModuleApi* api;
  void operator()(StreamHandle* h) const { api->DestroyStream(h); }
};
using StreamPtr = std::unique_ptr<StreamHandle, StreamDestroyer>;

int Failure(const std::string& text) {
  std::fprintf(stderr, "ventrix-host: %s\n", text.c_str());
  return kExitFailed;
}

bool IsStreamRate(const ModuleApi& api, int hz) {
  const int index = api.GetSampleRateIndex(hz);
  return index != RATE_AUTO && api.GetSampleRate(index) == hz;
}

// A WAV file plays at the stream's rate, or at 48000 Hz through the resampler bank.
std::string CheckWavRate(const ModuleApi& api, const HostConfig& config, int wavRate) {
  const std::string name = config.wavPath + " is " + std::to_string(wavRate) + " Hz";
  if (config.rate != 0) {
    if (wavRate == config.rate || wavRate == kBankInputRate) return {};
    return name + " but the stream runs at " + std::to_string(config.rate) +
           " Hz; only 48000 Hz files are converted";
  }
  if (IsStreamRate(api, wavRate)) return {};
  return name + ", which is no stream rate; only 48000 Hz files are converted";
}

// The encoder's preferred rate for the settings, as one of the stream rates (0: none).
int BestRate(const ModuleApi& api, StreamHandle* h, const StreamSettings& settings) {
  const int channels = settings.channelMode == CHANNELS_MONO ? 1 : 2;
  const int index = api.GetSampleRateIndex(api.GetBestSampleRate(h, channels, settings.bitrate));
  return api.GetSampleRate(index);
}

// Follows the stream through the steps; each check prints what changed.
class Steps {
 public:
  Steps(const ModuleApi& api, StreamHandle* h) : watch_(api, h) {}

  int Poll() { return watch_.Poll(); }

  // Answers kExitOk when the step answered true and left the stream usable; else prints
  // the failure with the stream's status text and answers the exit code.
  int Check(const char* step, bool answered) {
    const int state = watch_.Poll();
    if (answered && state != STATE_FAILED && state != STATE_PREPARE_FAILED) return kExitOk;
    if (Interrupted()) {
      std::fprintf(stderr, "ventrix-host: interrupted during %s\n", step);
      return kExitInterrupted;
    }
    const std::string status = watch_.StatusText();
    std::fprintf(stderr, "ventrix-host: %s failed: %s (%s)\n", step,
                 status.empty() ? "no status text" : status.c_str(), StateName(state));
    return kExitFailed;
  }

 private:
  StateWatch watch_;
};

// A refused title is reported but does not end the stream; a failed stream does.
int SendTitle(const ModuleApi& api, StreamHandle* h, Steps& steps, const std::string& title) {
  const std::string document = TitleDocument(title);
  std::printf("title: %s\n", title.c_str());
  const bool accepted = api.UpdateMetadata(h, document.c_str());
  const int state = steps.Poll();
  if (state == STATE_FAILED || state == STATE_PREPARE_FAILED) return steps.Check("UpdateMetadata", false);
  if (!accepted) {
    const char* status = api.GetStatusText(h);
    std::fprintf(stderr, "ventrix-host: UpdateMetadata answered false: %s\n",
                 status && *status ? status : "no status text");
  }
  return kExitOk;
}

// The pacing loop: pushes every block, keeps the title current, reports progress.
int PushAll(const ModuleApi& api, StreamHandle* h, const HostConfig& config, Steps& steps, AudioPump& pump,
            int rate, TitleFeed& titles) {
  const Pacer pacer(rate, config.fast);
  Deadline pushDeadline;
  pushDeadline.interruptGrace = kPushInterruptGrace;
  ProgressLine progress(config.quiet, config.duration);
  while (!Interrupted() && pump.Next()) {
    const int answer =
        api.PushAudio(h, pump.Interleaved(), pump.Left(), pump.Right(), static_cast<uint64_t>(pump.Count()),
                      pump.Pts(), TimeoutAtDeadline, &pushDeadline);
    if (int code = steps.Check("PushAudio", answer == 0)) return code;
    const int state = steps.Poll();
    if (state == STATE_STOPPING) break;
    if (auto title = titles.Next())
      if (int code = SendTitle(api, h, steps, *title)) return code;
    progress.Poll(static_cast<double>(pump.Pushed()) / rate, state);
    pacer.Wait(pump.Pushed());
  }
  if (pump.ConverterFailed())
    return Failure("the resampler bank cannot convert to " + std::to_string(rate) + " Hz");
  if (Interrupted()) std::printf("interrupted: stopping\n");
  return kExitOk;
}

}  // namespace

int ReportUsage(const std::string& text) {
  std::fprintf(stderr, "ventrix-host: %s\n", text.c_str());
  return kExitUsage;
}

int RunStream(const HostConfig& config) {
  const ModuleApi& api = *config.api;
  const char* protocolName = api.GetProtocolName(config.protocol);

  WavReader wav;
  const bool useWav = !config.wavPath.empty();
  if (useWav) {
    if (std::string error = wav.Open(config.wavPath); !error.empty())
      return ReportUsage("cannot read " + config.wavPath + ": " + error);
    if (std::string error = CheckWavRate(api, config, wav.SampleRate()); !error.empty())
      return ReportUsage(error);
  }
  TitleFeed titles;
  if (std::string error = titles.Init(config.title, config.titleGiven, config.titleFile); !error.empty())
    return ReportUsage(error);

  InstallInterruptHandlers();
  // Before GlobalInit, so that its own failures reach the log.
  api.SetLogCallback(PrintLogLine, nullptr);
  api.SetLogLevel(config.logLevel);
  ModuleStart start(api);
  if (!start.Started()) return Failure("GlobalInit failed");

  StreamPtr stream(api.CreateStream(config.protocol, kStreamName), StreamDestroyer{&api});
  if (!stream) return Failure(std::string("cannot create stream for protocol ") + protocolName);
  StreamHandle* h = stream.get();
  Steps steps(api, h);
  if (config.subProtocol >= 0) api.SetSubProtocol(h, config.subProtocol);
  if (int code = steps.Check("SetEncoder", api.SetEncoder(h, config.encoder))) return code;

  StreamSettings settings = config.settings;
  const int rate = config.rate ? config.rate : (useWav ? wav.SampleRate() : BestRate(api, h, settings));
  if (rate == 0)
    return Failure(std::string("no stream rate suits encoder ") + api.GetEncoderKindName(config.encoder));
  settings.sampleRateIndex = api.GetSampleRateIndex(rate);
  if (int code = steps.Check("ApplySettings", api.ApplySettings(h, &settings))) return code;

  int block = config.block > 0 ? config.block : api.GetFrameSize(h);
  if (block <= 0) block = kFallbackBlock;
  ToneSource toneSource(config.toneHz, rate);
  AudioSource& source = useWav ? static_cast<AudioSource&>(wav) : toneSource;
  std::optional<RateConverter> converter;
  if (source.SampleRate() != rate) {
    converter.emplace(api, settings.sampleRateIndex, block);
    if (!converter->Ready()) return Failure("ResamplerCreate failed");
  }
  const int64_t limit = config.duration > 0 ? std::llround(config.duration * rate) : -1;
  AudioPump pump(source, converter ? &*converter : nullptr, block, limit);

  char tone[64];
  std::snprintf(tone, sizeof tone, "a %g Hz tone", config.toneHz);
  const std::string what = useWav ? config.wavPath : tone;
  std::printf("pushing %s at %d Hz%s to %s with %s, %d samples per call\n", what.c_str(), rate,
              converter ? " (converted from 48000 Hz)" : "", protocolName,
              api.GetEncoderKindName(config.encoder), block);

  Deadline deadline;
  deadline.limited = true;
  deadline.end =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(config.connectTimeout));
  if (int code = steps.Check("Connect", api.Connect(h, TimeoutAtDeadline, &deadline))) return code;
  if (int code = steps.Check("StartStreaming", api.StartStreaming(h) == STATE_CONNECTED)) return code;
  if (auto title = titles.Next())
    if (int code = SendTitle(api, h, steps, *title)) return code;

  if (int code = PushAll(api, h, config, steps, pump, rate, titles)) return code;

  api.Stop(h);
  steps.Poll();
  if (int code = steps.Check("Close", api.Close(h))) return code;
  std::printf("pushed %.1f s of audio\n", static_cast<double>(pump.Pushed()) / rate);
  return kExitOk;
}
