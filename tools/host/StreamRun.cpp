/*
 * RunStream takes one stream through a fixed order of module calls: it checks the input, starts
 * the module, creates and configures the stream, then connects, pushes, stops and closes. Encoder,
 * bitrate and rate are settled before ApplySettings, because the later choices depend on the
 * earlier ones. PushAll then moves blocks from the pump to PushAudio and lets Announcer and
 * TitleSender act between blocks. Steps and TitleSender share one LogPrinter, so waiting log lines
 * are either printed or folded into a single failure line. A step code of zero means go on; a
 * nonzero one is returned at once, and destructors clean up.
 */
#include "StreamRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// What every Icecast source client logs on with when no user is named.
constexpr const char* kIcecastSourceUser = "source";
// Compared with the whole status text in Steps::Check; if the wording differs, the failure line
// just lacks the login hint.
constexpr const char* kLoginFailed = "Login failed";
constexpr int kWarningLevel = 3;
// A server may refuse a title sent before it has taken the stream's first audio.
constexpr std::chrono::seconds kTitleRetryDelay{1};
// Blocks can come much faster than this (1024 samples at 48000 Hz last about 21 ms), so the file
// system is not asked after each one.
constexpr std::chrono::milliseconds kPlaylistPollPeriod{250};
// Bytes of the capability record (see ventrix.h's GetCapabilities).
constexpr int kCapabilityBitrate = 2;
// Decides both whether --sdp-file is accepted and whether the Announcer asks for a session
// description.
constexpr int kCapabilitySdp = 18;

using Clock = std::chrono::steady_clock;

// Keeps a pointer to the function table, which must outlive the handle. unique_ptr does not run
// its deleter on null, so a failed CreateStream leads to no DestroyStream call.
struct StreamDestroyer {
  const ModuleApi* api;
  void operator()(StreamHandle* h) const { api->DestroyStream(h); }
};
using StreamPtr = std::unique_ptr<StreamHandle, StreamDestroyer>;

int Failure(const std::string& text) {
  std::fprintf(stderr, "ventrix-host: %s\n", text.c_str());
  return kExitFailed;
}

// The index is turned back into Hz and compared, so a lookup that answers a merely similar rate
// does not pass.
bool IsStreamRate(const ModuleApi& api, int hz) {
  const int index = api.GetSampleRateIndex(hz);
  return index != RATE_AUTO && api.GetSampleRate(index) == hz;
}

// A rate's index is its bit number in the mask: index 5 tests bit 5. IsStreamRate comes first so
// that RATE_AUTO is not used as a shift count.
bool MaskHasRate(const ModuleApi& api, int64_t mask, int hz) {
  return IsStreamRate(api, hz) && (static_cast<uint64_t>(mask) >> api.GetSampleRateIndex(hz) & 1);
}

std::string RatesOf(const ModuleApi& api, int64_t mask) {
  std::vector<std::string> rates;
  // Indices start at 1 and include the count itself; a mask of binary 1010 lists the rates at
  // indices 1 and 3.
  for (int i = 1; i <= api.GetSampleRateCount(); ++i)
    if (static_cast<uint64_t>(mask) >> i & 1) rates.push_back(std::to_string(api.GetSampleRate(i)));
  return Join(rates);
}

std::string EncodersOf(const ModuleApi& api, uint64_t mask) {
  std::vector<std::string> names;
  // Kinds are numbered from 0 without gaps as far as this loop goes: the first null or "?" name
  // ends the list. The bound of 64 keeps the shift inside the mask's width.
  for (int kind = 0; kind < 64; ++kind) {
    const char* name = api.GetEncoderKindName(kind);
    if (!name || std::strcmp(name, "?") == 0) break;
    if (mask >> kind & 1) names.push_back(name);
  }
  return Join(names);
}

// How a user makes the file play: a copy at a rate that this host takes.
std::string ConvertHint(const std::string& path, int hz) {
  const std::string rate = std::to_string(hz);
  if (path == "-") return "convert it first, e.g. with ffmpeg -ar " + rate + " -f wav";
  // The copy lands beside the original: music/take.wav at 48000 becomes music/take-48000.wav.
  const std::filesystem::path p(path);
  const std::string copy = (p.parent_path() / (p.stem().string() + "-" + rate + ".wav")).string();
  return "convert it first: ffmpeg -i " + path + " -ar " + rate + " " + copy;
}

// A WAV file plays at the stream's rate, or at 48000 Hz through the resampler bank.
std::string CheckWavRate(const ModuleApi& api, const HostConfig& config, int wavRate) {
  const std::string name = config.wavPath + " is " + std::to_string(wavRate) + " Hz";
  // With a stream rate of 44100, files at 44100 and 48000 Hz pass and one at 32000 Hz is refused.
  if (config.rate != 0) {
    if (wavRate == config.rate || wavRate == kBankInputRate) return {};
    return name + " but the stream runs at " + std::to_string(config.rate) + " Hz; " +
           ConvertHint(config.wavPath, config.rate);
  }
  // Without a given rate the file's own rate becomes the stream's. Whether the encoder takes it
  // can be asked only once the stream exists, so RunStream checks that later.
  if (IsStreamRate(api, wavRate)) return {};
  return name + ", which is no stream rate; " + ConvertHint(config.wavPath, kBankInputRate);
}

// The encoder's preferred rate for the settings, as one of the stream rates (0: none).
int BestRate(const ModuleApi& api, StreamHandle* h, const StreamSettings& settings) {
  const int channels = settings.channelMode == CHANNELS_MONO ? 1 : 2;
  const int index = api.GetSampleRateIndex(api.GetBestSampleRate(h, channels, settings.bitrate));
  return api.GetSampleRate(index);
}

int ChannelsOf(const StreamSettings& settings) { return settings.channelMode == CHANNELS_MONO ? 1 : 2; }

// A range test: it relies on the HLS protocol constants lying next to each other, so a new one
// must fall between these two.
bool IsHls(int protocol) { return protocol >= PROTOCOL_HLS_FILE && protocol <= PROTOCOL_HLS_SYNC; }

// Turns a null string into an empty one, so callers need to test for emptiness alone.
std::string Text(const char* text) { return text ? text : ""; }

// The folder of an hls_file stream, as the module takes it: the whole host text.
std::string HlsFolder(const StreamSettings& settings) {
  const std::string host = Text(settings.host);
  return host.empty() ? "/" : host;
}

std::string PlaylistPath(const StreamSettings& settings) {
  // HlsFolder answers at least "/", so back() has a character to look at. Host /srv/hls with mount
  // live gives /srv/hls/live.m3u8.
  std::string folder = HlsFolder(settings);
  if (folder.back() != '/') folder += '/';
  return folder + Text(settings.mount) + ".m3u8";
}

std::string CheckHlsFolder(const std::string& folder) {
  std::error_code ec;
  // The error_code overloads answer false instead of throwing, so a path that cannot be examined
  // also ends up in this message.
  if (!std::filesystem::exists(folder, ec))
    return "folder " + folder + " does not exist; make it first: mkdir -p " + folder;
  if (!std::filesystem::is_directory(folder, ec)) return folder + " is not a folder";
  return {};
}

// For a failure line: the stream's status text, else the error its log gave.
std::string StatusOrLogged(std::string status, const std::string& logged) {
  if (status.empty()) status = logged.empty() ? "no status text" : logged;
  return status;
}

// Follows the stream through the steps; each check prints what changed, and a
// failure once, in one line.
class Steps {
 public:
  // The api and the log are held by reference and must outlive this object.
  Steps(const ModuleApi& api, StreamHandle* h, LogPrinter& log, std::string loginHint)
      : watch_(api, h), log_(log), loginHint_(std::move(loginHint)) {}

  int Poll() {
    // Log lines go out before the state is polled, so the lines that led to a state change appear
    // above it.
    log_.Flush();
    return watch_.Poll();
  }

  // Answers kExitOk when the step answered true and left the stream usable; else prints
  // the failure with the stream's status text and answers the exit code.
  int Check(const char* step, bool answered) {
    // Polled even when the step answered true, because a call can succeed on a stream that has
    // meanwhile failed.
    const int state = watch_.Poll();
    if (answered && !IsFailedState(state)) {
      log_.Flush();
      return kExitOk;
    }
    // Muting later lines as well keeps the teardown that follows a failure from adding output
    // after the one failure line.
    const std::string logged = log_.Discard(true);
    // An interrupt can itself make a step fail, so it is tested before the failure is blamed on
    // the stream.
    if (Interrupted()) {
      std::fprintf(stderr, "ventrix-host: interrupted during %s\n", step);
      return kExitInterrupted;
    }
    const std::string status = StatusOrLogged(watch_.StatusText(), logged);
    std::string line = std::string(step) + " failed: " + status + " (" + StateName(state) + ")";
    if (status == kLoginFailed) line += loginHint_;
    return Failure(line);
  }

 private:
  StateWatch watch_;
  LogPrinter& log_;
  std::string loginHint_;
};

// Sends the title after audio has gone out; a refused title is tried once more a
// moment later, then reported. A refusal does not end the stream.
class TitleSender {
 public:
  TitleSender(const ModuleApi& api, StreamHandle* h, TitleFeed& feed, LogPrinter& log)
      : api_(api), h_(h), feed_(feed), log_(log) {}

  // Answers whether a title was sent, so that the caller checks the stream after it.
  bool AfterBlock() {
    const auto now = Clock::now();
    // A new title replaces one still waiting for its retry and gets a fresh retry of its own.
    if (auto title = feed_.Next()) {
      pending_ = std::move(title);
      retried_ = false;
      due_ = now;
    }
    if (!pending_ || now < due_) return false;
    const std::string document = TitleDocument(*pending_);
    if (api_.UpdateMetadata(h_, document.c_str())) {
      std::printf("title: %s\n", pending_->c_str());
      std::fflush(stdout);
      // Warnings too: a stream that sends no titles says so here, once.
      log_.Flush(kWarningLevel);
      pending_.reset();
      return true;
    }
    const std::string logged = log_.Discard();
    // Refused at 0 s, the title is due again at 1 s and goes out after the first block from then
    // on; a second refusal drops it. A refused attempt also answers true, so PushAll still checks
    // the stream's state.
    if (!retried_) {
      retried_ = true;
      due_ = now + kTitleRetryDelay;
      return true;
    }
    const std::string status = StatusOrLogged(Text(api_.GetStatusText(h_)), logged);
    std::fprintf(stderr, "ventrix-host: title \"%s\" refused: %s\n", pending_->c_str(), status.c_str());
    pending_.reset();
    return true;
  }

 private:
  const ModuleApi& api_;
  StreamHandle* h_;
  TitleFeed& feed_;
  LogPrinter& log_;
  // Empty when there is nothing to send or retry.
  std::optional<std::string> pending_;
  bool retried_ = false;
  Clock::time_point due_;
};

// What a user needs to reach the stream, printed once it exists: the session
// description of an RTP stream, the playlist of an HLS folder.
class Announcer {
 public:
  Announcer(const ModuleApi& api, StreamHandle* h, std::string sdpFile, bool sdp, std::string playlist)
      : api_(api), h_(h), sdpFile_(std::move(sdpFile)), sdpWanted_(sdp), playlist_(std::move(playlist)) {}

  // Answers an error text when the session description cannot be written.
  std::string AfterBlock() {
    if (sdpWanted_) {
      // The description may still be empty after the first blocks, so it is asked for again until
      // there is text, then printed once.
      const std::string sdp = Text(api_.GetSdp(h_));
      if (!sdp.empty()) {
        sdpWanted_ = false;
        std::printf("session description:\n%s%s", sdp.c_str(), sdp.back() == '\n' ? "" : "\n");
        if (!sdpFile_.empty()) {
          std::ofstream out(sdpFile_, std::ios::binary | std::ios::trunc);
          // The flush is part of the test because a write error may show only when the buffer is
          // written out.
          if (!(out << sdp) || !out.flush()) return "cannot write " + sdpFile_;
          std::printf("sdp file: %s\n", sdpFile_.c_str());
        }
        std::fflush(stdout);
      }
    }
    if (!playlist_.empty() && !playlistSeen_ && Clock::now() >= nextLook_) {
      nextLook_ = Clock::now() + kPlaylistPollPeriod;
      std::error_code ec;
      if (std::filesystem::exists(playlist_, ec)) {
        playlistSeen_ = true;
        std::printf("playlist ready: %s\n", playlist_.c_str());
        std::fflush(stdout);
      }
    }
    return {};
  }
  bool PlaylistSeen() const { return playlistSeen_; }

 private:
  const ModuleApi& api_;
  StreamHandle* h_;
  std::string sdpFile_;
  bool sdpWanted_;
  std::string playlist_;  // empty: not watched
  bool playlistSeen_ = false;
  // Starts at the clock's epoch, so the first call looks for the playlist at once.
  Clock::time_point nextLook_;
};

// The pacing loop: pushes every block, keeps the title current, reports progress.
int PushAll(const ModuleApi& api, StreamHandle* h, const HostConfig& config, Steps& steps, AudioPump& pump,
            int rate, TitleSender& titles, Announcer& announcer) {
  const Pacer pacer(rate, config.fast);
  Deadline pushDeadline;
  // Unlike the connect deadline, this one is given no end time here, just a grace period for an
  // interrupt. The same object serves each push.
  pushDeadline.interruptGrace = kPushInterruptGrace;
  ProgressLine progress(config.quiet, config.duration);
  // The interrupt is tested first, so no further block is taken from the source once it has come.
  while (!Interrupted() && pump.Next()) {
    const int answer =
        api.PushAudio(h, pump.Interleaved(), pump.Left(), pump.Right(), static_cast<uint64_t>(pump.Count()),
                      pump.Pts(), TimeoutAtDeadline, &pushDeadline);
    // PushAudio reports success as 0, whereas the other steps answer true.
    if (int code = steps.Check("PushAudio", answer == 0)) return code;
    const int state = steps.Poll();
    // A stopping stream ends the loop without an error, and RunStream goes on to Stop and Close.
    if (state == STATE_STOPPING) break;
    if (std::string error = announcer.AfterBlock(); !error.empty()) return Failure(error);
    // The step is passed as true because a refused title is no failure; only a failed state ends
    // the run here.
    if (titles.AfterBlock())
      if (int code = steps.Check("UpdateMetadata", true)) return code;
    progress.Poll(static_cast<double>(pump.Pushed()) / rate, state);
    pacer.Wait(pump.Pushed());
  }
  // Next answers false both at the end of the audio and when conversion fails, so the two are told
  // apart after the loop.
  if (pump.ConverterFailed())
    return Failure("the resampler bank cannot convert to " + std::to_string(rate) + " Hz");
  // Still answers kExitOk, so that the stream is stopped and closed properly; RunStream turns the
  // interrupt into its exit code afterwards.
  if (Interrupted()) std::printf("interrupted: stopping\n");
  return kExitOk;
}

std::string LoginHint(const StreamSettings& settings) {
  const std::string user = Text(settings.user);
  // Says whether a password was given, without printing it.
  const std::string password =
      Text(settings.password).empty() ? "no --password given" : "the --password given";
  return "; the server refused user \"" + user + "\" with " + password + ": check --user and --password";
}

}  // namespace

int ReportUsage(const std::string& text) {
  std::fprintf(stderr, "ventrix-host: %s\n", text.c_str());
  return kExitUsage;
}

int RunStream(const HostConfig& config, LogPrinter& log) {
  const ModuleApi& api = *config.api;
  const char* protocolName = api.GetProtocolName(config.protocol);
  const char* encoderName = api.GetEncoderKindName(config.encoder);

  // The file and title are checked before the module starts, so a wrong path costs just a usage
  // error.
  WavReader wav;
  const bool useWav = !config.wavPath.empty();
  if (useWav) {
    if (std::string error = wav.Open(config.wavPath); !error.empty())
      return ReportUsage("cannot read " + config.wavPath + ": " + error);
    if (std::string error = CheckWavRate(api, config, wav.SampleRate()); !error.empty())
      return ReportUsage(error);
  }
  TitleFeed titleFeed;
  if (std::string error = titleFeed.Init(config.title, config.titleGiven, config.titleFile); !error.empty())
    return ReportUsage(error);

  InstallInterruptHandlers();
  // Before GlobalInit, so that its own failures reach the log.
  api.SetLogCallback(LogPrinter::Callback, &log);
  // Warnings are wanted from a title update (see TitleSender), so the module gives them always.
  api.SetLogLevel(std::max(config.logLevel, kWarningLevel));
  // Declared before the stream, so it is destroyed after it: DestroyStream runs while the module
  // is still started.
  ModuleStart start(api);
  if (!start.Started()) return Failure("GlobalInit failed");

  StreamPtr stream(api.CreateStream(config.protocol, kStreamName), StreamDestroyer{&api});
  if (!stream) {
    log.Discard(true);
    return Failure(std::string("cannot create stream for protocol ") + protocolName);
  }
  StreamHandle* h = stream.get();
  // A mistake found before the stream is set up is the user's: one line, nothing of the log.
  const auto refuse = [&](const std::string& text) {
    log.Discard(true);
    return ReportUsage(text);
  };
  if (config.subProtocol >= 0) api.SetSubProtocol(h, config.subProtocol);
  // A sub-protocol counts only if the stream uses one. The playlist and server key steps go by
  // this value.
  const int effectiveProtocol =
      config.subProtocol >= 0 && api.UsesSubProtocol(h) ? config.subProtocol : config.protocol;
  if (const uint64_t mask = api.GetEncoderMask(h); !(mask >> config.encoder & 1))
    return refuse(std::string(protocolName) + " does not take encoder " + encoderName + "; it takes " +
                  EncodersOf(api, mask));

  // A copy, since the user, bitrate and rate index are filled in below.
  StreamSettings settings = config.settings;
  if ((config.protocol == PROTOCOL_ICECAST2X || config.protocol == PROTOCOL_ICECAST20) &&
      Text(settings.user).empty())
    settings.user = kIcecastSourceUser;
  // Built after the default user is set, so the hint names the user that is really sent.
  Steps steps(api, h, log, LoginHint(settings));
  // The encoder must be set before the queries below, which take the handle and not the encoder.
  if (int code = steps.Check("SetEncoder", api.SetEncoder(h, config.encoder))) return code;

  CapabilityRecord capabilities{};
  api.GetCapabilities(h, &capabilities);
  const bool wantsSdp = capabilities.flags[kCapabilitySdp] != 0;
  if (!config.sdpFile.empty() && !wantsSdp)
    return refuse(std::string("--sdp-file: ") + protocolName +
                  " streams have no session description (rtp and rtp_mpegts have one)");

  const int channels = ChannelsOf(settings);
  // A given rate wins, then the WAV file's, then the encoder's preference.
  int rate = config.rate ? config.rate : (useWav ? wav.SampleRate() : BestRate(api, h, settings));
  if (rate == 0) return Failure(std::string("no stream rate suits encoder ") + encoderName);
  if (capabilities.flags[kCapabilityBitrate]) {
    const int lowest = api.GetMinBitrate(h, channels, rate);
    const int highest = api.GetMaxBitrate(h, channels, rate);
    // A lowest of 0, or a highest below it, is taken as no known range. With a range of 32 to 320,
    // a given 400 is refused while a default of 400 becomes 320.
    if (lowest > 0 && highest >= lowest && (settings.bitrate < lowest || settings.bitrate > highest)) {
      if (config.bitrateGiven)
        return refuse("--bitrate: " + std::to_string(settings.bitrate) + " is outside what " + encoderName +
                      " takes at " + std::to_string(rate) + " Hz " + (channels == 1 ? "mono" : "stereo") +
                      ": " + std::to_string(lowest) + " to " + std::to_string(highest));
      // The host's own default gives way to the encoder's range.
      settings.bitrate = std::clamp(settings.bitrate, lowest, highest);
      // Drops what the queries logged so far but leaves later lines alone, since the run
      // continues.
      log.Discard();
      // The earlier choice was made for the old bitrate; a given rate or a WAV file's rate stays.
      if (!config.rate && !useWav) rate = BestRate(api, h, settings);
    }
  }
  if (useWav && !config.rate) {
    const int64_t rates = api.GetSampleRateMask(h, channels, settings.bitrate);
    if (!MaskHasRate(api, rates, rate)) {
      const int target =
          MaskHasRate(api, rates, kBankInputRate) ? kBankInputRate : BestRate(api, h, settings);
      return refuse(config.wavPath + " is " + std::to_string(rate) + " Hz, which " + encoderName +
                    " does not take (it takes " + RatesOf(api, rates) + " Hz); " +
                    ConvertHint(config.wavPath, target));
    }
  }
  // Set after the last change to the rate, and needed by both ApplySettings and the converter.
  settings.sampleRateIndex = api.GetSampleRateIndex(rate);

  // Stays empty for other protocols, which turns off the Announcer's watch and the final playlist
  // check.
  std::string playlist;
  if (effectiveProtocol == PROTOCOL_HLS_FILE) {
    if (std::string error = CheckHlsFolder(HlsFolder(settings)); !error.empty())
      return refuse("--host: " + error);
    playlist = PlaylistPath(settings);
  }
  if (int code = steps.Check("ApplySettings", api.ApplySettings(h, &settings))) return code;

  // A tone without --duration, or a WAV file of open size, gives -1 and skips the warning below.
  const double seconds = config.duration > 0 ? config.duration : (useWav ? wav.Seconds() : -1);
  if (IsHls(config.protocol) && seconds > 0) {
    const int segments = std::max(settings.listSize, 1);
    // Five segments of 6 s need 30 s, so a 20 s run is warned but still goes ahead.
    const double fill = settings.segmentDuration * segments;
    if (seconds < fill)
      std::fprintf(
          stderr,
          "ventrix-host: warning: the playlist appears after %d segments of %g s (%g s), but this run "
          "pushes %g s; lower --segment-duration or --list-size, or raise --duration\n",
          segments, settings.segmentDuration, fill, seconds);
  }

  int block = config.block > 0 ? config.block : api.GetFrameSize(h);
  if (block <= 0) block = kFallbackBlock;
  ToneSource toneSource(config.toneHz, rate);
  AudioSource& source = useWav ? static_cast<AudioSource&>(wav) : toneSource;
  std::optional<RateConverter> converter;
  // Reached only by a 48000 Hz file with a different --rate: the tone is made at the stream's
  // rate, and without --rate the stream takes the file's.
  if (source.SampleRate() != rate) {
    converter.emplace(api, settings.sampleRateIndex, block);
    if (!converter->Ready()) return Failure("ResamplerCreate failed");
  }
  // In samples at the stream's rate: 2.5 s at 44100 Hz is 110250. A value of -1 means no limit.
  const int64_t limit = config.duration > 0 ? std::llround(config.duration * rate) : -1;
  AudioPump pump(source, converter ? &*converter : nullptr, block, limit);

  char tone[64];
  std::snprintf(tone, sizeof tone, "a %g Hz tone", config.toneHz);
  const std::string what = useWav ? (config.wavPath == "-" ? "standard input" : config.wavPath) : tone;
  std::printf("pushing %s at %d Hz%s to %s with %s, %d samples per call\n", what.c_str(), rate,
              converter ? " (converted from 48000 Hz)" : "", protocolName, encoderName, block);

  Deadline deadline;
  deadline.limited = true;
  deadline.end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(config.connectTimeout));
  if (int code = steps.Check("Connect", api.Connect(h, TimeoutAtDeadline, &deadline))) return code;
  // Counted from here, so errors logged while setting up or connecting are not blamed on audio
  // delivery.
  const int errorsBefore = log.Errors();
  if (effectiveProtocol == PROTOCOL_HLS_SFTP) {
    const std::string key = Text(api.GetServerKey(h));
    if (!key.empty())
      std::printf("server key: %s%s\n", key.c_str(),
                  Text(settings.sftpServerKey).empty() ? " (pin it with --sftp-server-key)" : "");
  }
  // StartStreaming answers a state, and anything but STATE_CONNECTED counts as failure.
  if (int code = steps.Check("StartStreaming", api.StartStreaming(h) == STATE_CONNECTED)) return code;

  TitleSender titles(api, h, titleFeed, log);
  Announcer announcer(api, h, config.sdpFile, wantsSdp, playlist);
  if (int code = PushAll(api, h, config, steps, pump, rate, titles, announcer)) return code;

  api.Stop(h);
  steps.Poll();
  if (int code = steps.Check("Close", api.Close(h))) return code;
  const double pushed = static_cast<double>(pump.Pushed()) / rate;
  std::printf("pushed %.1f s of audio\n", pushed);
  // Tested before the empty-source check, so an interrupt ahead of the first block is not reported
  // as missing audio.
  if (Interrupted()) return kExitInterrupted;
  if (pump.Pushed() == 0) return Failure("no audio to push: " + what + " holds no samples");
  if (const int errors = log.Errors() - errorsBefore; errors > 0)
    return Failure("the stream ran, but the module reported " + std::to_string(errors) +
                   (errors == 1 ? " error" : " errors") + " (above): some audio may not have been delivered");
  // The list is full one segment after its last one began.
  const double fill = settings.segmentDuration * (std::max(settings.listSize, 1) + 1);
  // With five segments of 6 s, fill is 36 s, and shorter runs are not held to it. The Announcer
  // looks only while audio is pushed, so a playlist written during Close goes unseen.
  if (!playlist.empty() && !announcer.PlaylistSeen() && pushed > fill)
    return Failure("no playlist appeared at " + playlist);
  return kExitOk;
}
