#include "StreamRun.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "AudioPump.h"
#include "Destination.h"
#include "Interrupt.h"
#include "Module.h"
#include "Pacer.h"
#include "RateConverter.h"
#include "Report.h"
#include "Title.h"
#include "TitleThread.h"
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
constexpr const char* kLoginFailed = "Login failed";
constexpr std::chrono::milliseconds kPlaylistPollPeriod{250};
// Bytes of the capability record (see ventrix.h's GetCapabilities).
constexpr int kCapabilityBitrate = 2;
constexpr int kCapabilityHost = 3;
constexpr int kCapabilitySdp = 18;
// The module takes no bitrate below 1000 bit/s: a plain number below it meant kbit/s.
constexpr int kPlainKilobitsBelow = 1000;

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

std::string CheckFolder(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec))
    return "folder " + folder + " does not exist; make it first: mkdir -p " + folder;
  if (!std::filesystem::is_directory(folder, ec)) return folder + " is not a folder";
  return {};
}

// The session description file goes into a folder that exists, checked before the stream starts.
std::string CheckSdpFile(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (std::string error = CheckFolder(parent.empty() ? "." : parent.string()); !error.empty()) return error;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path + " is a folder";
  return {};
}

// For a failure line: the stream's status text, else the error its log gave.
std::string StatusOrLogged(std::string status, const std::string& logged) {
  if (status.empty()) status = logged.empty() ? "no status text" : logged;
  return status;
}

// "Connect failed: Login failed", but "connect failed: ..." once where the
// module's text already says which step failed.
std::string FailureLine(const std::string& step, const std::string& status) {
  std::string words = step + " failed";
  std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
  if (status.compare(0, words.size(), words) == 0) return status;
  return step + " failed: " + status;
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
    const int state = watch_.Poll();
    if (answered && !IsFailedState(state)) {
      log_.Flush();
      return kExitOk;
    }
    const std::string logged = log_.Discard(true);
    if (Interrupted()) {
      std::fprintf(stderr, "ventrix-host: interrupted during %s\n", step);
      return kExitInterrupted;
    }
    const std::string status = StatusOrLogged(watch_.StatusText(), logged);
    std::string line = FailureLine(step, status) + " (" + StateName(state) + ")";
    if (status == kLoginFailed) line += loginHint_;
    return Failure(line);
  }

 private:
  StateWatch watch_;
  LogPrinter& log_;
  std::string loginHint_;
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

std::string LoginHint(const StreamSettings& settings) {
  const std::string user = Text(settings.user);
  // Says whether a password was given, without printing it.
  const std::string password =
      Text(settings.password).empty() ? "no --password given" : "the --password given";
  return "; the server refused user \"" + user + "\" with " + password + ": check --user and --password";
}

void Warn(const std::string& text) { std::fprintf(stderr, "ventrix-host: warning: %s\n", text.c_str()); }

// One run of the host: each step answers kExitOk to go on, else the exit code.
class Run {
 public:
  Run(const HostConfig& config, LogPrinter& log)
      : config_(config), api_(*config.api), log_(log), settings_(config.settings) {}

  int ReadInputs();
  int CreateTheStream();
  int ChooseEncoder();
  int ChooseRateAndBitrate();
  int ApplyTheSettings();
  int PrepareAudio();
  int ConnectAndStart();
  int PushAll();
  int CloseAndReport();

 private:
  // A mistake found before the stream is set up is the user's: one line, nothing of the log.
  int Refuse(const std::string& text) {
    log_.Discard(true);
    return ReportUsage(text);
  }
  int DefaultRate() const;
  int ClampedBitrate(int hz, int bitrate) const;
  bool BitrateFits(int hz) const;
  std::string BitrateRefusal(int hz) const;
  std::string RefusedFlag();
  bool TakesSettings(StreamSettings trial) const;
  bool UseWav() const { return !config_.wavPath.empty(); }
  std::string WavName() const { return config_.wavPath == "-" ? "standard input" : config_.wavPath; }
  // An hls_sync stream's record names no setting; its storage, that of its sub-protocol, needs a host.
  bool UsesHost() const { return capabilities_.flags[kCapabilityHost] != 0 || IsHls(effectiveProtocol_); }
  bool TitlesWanted() const { return config_.titleGiven || !config_.titleFile.empty(); }

  const HostConfig& config_;
  const ModuleApi& api_;
  LogPrinter& log_;
  StreamSettings settings_;
  const char* protocolName_ = nullptr;
  const char* encoderName_ = nullptr;
  int effectiveProtocol_ = -1;
  CapabilityRecord capabilities_{};
  int channels_ = 2;
  int rate_ = 0;
  std::string playlist_;  // of an hls_file stream
  std::string what_;      // the source, as the user is told of it
  int errorsBefore_ = 0;

  // In the order of their lifetimes: the stream ends before the module, the
  // title thread before the stream.
  WavReader wav_;
  TitleFeed titleFeed_;
  std::optional<ModuleStart> start_;
  StreamPtr stream_{nullptr, StreamDestroyer{nullptr}};
  StreamHandle* h_ = nullptr;
  std::optional<Steps> steps_;
  std::optional<ToneSource> tone_;
  std::optional<RateConverter> converter_;
  std::optional<AudioPump> pump_;
  std::optional<Announcer> announcer_;
  std::optional<TitleThread> titles_;
};

int Run::ReadInputs() {
  if (UseWav()) {
    if (std::string error = wav_.Open(config_.wavPath); !error.empty())
      return ReportUsage("cannot read " + config_.wavPath + ": " + error);
    if (std::string error = CheckWavRate(api_, config_, wav_.SampleRate()); !error.empty())
      return ReportUsage(error);
  }
  if (std::string error = titleFeed_.Init(config_.title, config_.titleGiven, config_.titleFile);
      !error.empty())
    return ReportUsage(error);
  return kExitOk;
}

int Run::CreateTheStream() {
  protocolName_ = api_.GetProtocolName(config_.protocol);
  encoderName_ = api_.GetEncoderKindName(config_.encoder);
  InstallInterruptHandlers();
  // Before GlobalInit, so that its own failures reach the log.
  api_.SetLogCallback(LogPrinter::Callback, &log_);
  api_.SetLogLevel(config_.logLevel);
  start_.emplace(api_);
  if (!start_->Started()) return Failure("GlobalInit failed");
  stream_ = StreamPtr(api_.CreateStream(config_.protocol, kStreamName), StreamDestroyer{&api_});
  if (!stream_) {
    log_.Discard(true);
    return Failure(std::string("cannot create stream for protocol ") + protocolName_);
  }
  h_ = stream_.get();
  if (config_.subProtocol >= 0) api_.SetSubProtocol(h_, config_.subProtocol);
  effectiveProtocol_ =
      config_.subProtocol >= 0 && api_.UsesSubProtocol(h_) ? config_.subProtocol : config_.protocol;
  return kExitOk;
}

int Run::ChooseEncoder() {
  if (const uint64_t mask = api_.GetEncoderMask(h_); !(mask >> config_.encoder & 1))
    return Refuse(std::string(protocolName_) + " does not take encoder " + encoderName_ + "; it takes " +
                  EncodersOf(api_, mask));
  if ((config_.protocol == PROTOCOL_ICECAST2X || config_.protocol == PROTOCOL_ICECAST20) &&
      Text(settings_.user).empty())
    settings_.user = kIcecastSourceUser;
  steps_.emplace(api_, h_, log_, LoginHint(settings_));
  if (int code = steps_->Check("SetEncoder", api_.SetEncoder(h_, config_.encoder))) return code;
  api_.GetCapabilities(h_, &capabilities_);
  if (config_.sdpFile.empty()) return kExitOk;
  if (!capabilities_.flags[kCapabilitySdp])
    return Refuse(std::string("--sdp-file: ") + protocolName_ +
                  " streams have no session description (rtp and rtp_mpegts have one)");
  if (std::string error = CheckSdpFile(config_.sdpFile); !error.empty())
    return Refuse("--sdp-file: " + error);
  return kExitOk;
}

// The bitrate put into the range that the encoder reports for the rate, if it reports one.
int Run::ClampedBitrate(int hz, int bitrate) const {
  const int lowest = api_.GetMinBitrate(h_, channels_, hz);
  const int highest = api_.GetMaxBitrate(h_, channels_, hz);
  return lowest > 0 && highest >= lowest ? std::clamp(bitrate, lowest, highest) : bitrate;
}

bool Run::BitrateFits(int hz) const { return ClampedBitrate(hz, settings_.bitrate) == settings_.bitrate; }

// The rate of a run without --rate and --bitrate: the encoder's best at the host's bitrate.
int Run::DefaultRate() const {
  StreamSettings s = settings_;
  s.bitrate = config_.defaults.bitrate;
  const int hz = BestRate(api_, h_, s);
  const int bitrate = ClampedBitrate(hz, s.bitrate);
  if (bitrate == s.bitrate) return hz;
  s.bitrate = bitrate;
  return BestRate(api_, h_, s);
}

std::string Run::BitrateRefusal(int hz) const {
  // Where the rate came from, when the user did not name it.
  const std::string from = config_.rate ? ""
                           : UseWav()   ? " (the rate of " + WavName() + ")"
                                        : " (the default rate)";
  std::string text = "--bitrate: " + std::to_string(settings_.bitrate) + " is outside what " + encoderName_ +
                     " takes at " + std::to_string(hz) + " Hz " + (channels_ == 1 ? "mono" : "stereo") +
                     from + ": " + std::to_string(api_.GetMinBitrate(h_, channels_, hz)) + " to " +
                     std::to_string(api_.GetMaxBitrate(h_, channels_, hz));
  // No encoder goes as low as this in bit/s: the k was forgotten.
  if (!config_.bitrateInKilobits && settings_.bitrate < kPlainKilobitsBelow)
    text += "; the value is in bit/s: for " + std::to_string(settings_.bitrate) + " kbit/s write " +
            std::to_string(settings_.bitrate) + "k";
  return text;
}

int Run::ChooseRateAndBitrate() {
  channels_ = ChannelsOf(settings_);
  rate_ = config_.rate ? config_.rate : (UseWav() ? wav_.SampleRate() : BestRate(api_, h_, settings_));
  if (rate_ == 0) return Failure(std::string("no stream rate suits encoder ") + encoderName_);
  if (capabilities_.flags[kCapabilityBitrate] && !BitrateFits(rate_)) {
    if (config_.bitrateGiven) {
      // The user named no rate: the range is told at the rate of a run without --bitrate,
      // which the stream takes when the bitrate suits it.
      const int hz = config_.rate || UseWav() ? rate_ : DefaultRate();
      if (hz == rate_ || !BitrateFits(hz)) return Refuse(BitrateRefusal(hz));
      rate_ = hz;
    } else {
      // The host's own default gives way to the encoder's range.
      settings_.bitrate = ClampedBitrate(rate_, settings_.bitrate);
      log_.Discard();
      if (!config_.rate && !UseWav()) rate_ = BestRate(api_, h_, settings_);
    }
  }
  if (UseWav() && !config_.rate) {
    const int64_t rates = api_.GetSampleRateMask(h_, channels_, settings_.bitrate);
    if (!MaskHasRate(api_, rates, rate_)) {
      const int target =
          MaskHasRate(api_, rates, kBankInputRate) ? kBankInputRate : BestRate(api_, h_, settings_);
      return Refuse(config_.wavPath + " is " + std::to_string(rate_) + " Hz, which " + encoderName_ +
                    " does not take (it takes " + RatesOf(api_, rates) + " Hz); " +
                    ConvertHint(config_.wavPath, target));
    }
  }
  settings_.sampleRateIndex = api_.GetSampleRateIndex(rate_);
  return kExitOk;
}

int Run::ApplyTheSettings() {
  if (effectiveProtocol_ == PROTOCOL_HLS_FILE) {
    if (std::string error = CheckFolder(HlsFolder(settings_)); !error.empty())
      return Refuse("--host: " + error);
    playlist_ = PlaylistPath(settings_);
  }
  if (std::string error = CheckDestination(api_, effectiveProtocol_, UsesHost(), settings_); !error.empty())
    return Refuse(error);
  const bool applied = api_.ApplySettings(h_, &settings_) != 0;
  if (!applied || IsFailedState(api_.GetState(h_)))
    if (std::string refusal = RefusedFlag(); !refusal.empty()) return Refuse(refusal);
  if (int code = steps_->Check("ApplySettings", applied)) return code;

  const double seconds = config_.duration > 0 ? config_.duration : (UseWav() ? wav_.Seconds() : -1);
  if (IsHls(config_.protocol) && seconds > 0) {
    const int segments = std::max(settings_.listSize, 1);
    const double fill = settings_.segmentDuration * segments;
    if (seconds < fill) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "the playlist appears after %d segments of %g s (%g s), but this run pushes %g s; lower "
                    "--segment-duration or --list-size, or raise --duration",
                    segments, settings_.segmentDuration, fill, seconds);
      Warn(text);
    }
  }
  if (std::string reason = UndecodableReason(effectiveProtocol_, config_.encoder); !reason.empty())
    Warn(reason);
  return kExitOk;
}

// A refusal of the settings, named by the flag whose value the stream did not take; empty
// when it is no flag's. The rate is told by the encoder's own rate query; for the other
// flags a new stream of the kind is given the settings with the flag's value left out.
std::string Run::RefusedFlag() {
  if (config_.rate && api_.GetState(h_) == STATE_PREPARE_FAILED) {
    const int64_t rates = api_.GetSampleRateMask(h_, channels_, settings_.bitrate);
    if (!MaskHasRate(api_, rates, rate_))
      return "--rate: " + std::string(encoderName_) + " does not take " + std::to_string(rate_) + " Hz" +
             (config_.bitrateGiven ? " at " + std::to_string(settings_.bitrate) + " bit/s" : "") +
             "; it takes " + RatesOf(api_, rates) + " Hz";
  }
  // The trial streams' lines would only repeat the refusal.
  log_.Silence();
  const std::string status = StatusOrLogged(Text(api_.GetStatusText(h_)), "");
  for (const FlagUse& use : config_.settingFlags) {
    StreamSettings trial = settings_;
    RestoreDefault(use, trial, config_.defaults);
    if (trial.bitrate != settings_.bitrate) trial.bitrate = ClampedBitrate(rate_, trial.bitrate);
    if (TakesSettings(trial))
      return std::string(FlagName(use)) + ": the stream does not take " + Quoted(use.value) + ": " + status;
  }
  return {};
}

bool Run::TakesSettings(StreamSettings trial) const {
  StreamPtr stream(api_.CreateStream(config_.protocol, kStreamName), StreamDestroyer{&api_});
  if (!stream) return false;
  if (config_.subProtocol >= 0) api_.SetSubProtocol(stream.get(), config_.subProtocol);
  return api_.SetEncoder(stream.get(), config_.encoder) && api_.ApplySettings(stream.get(), &trial) &&
         !IsFailedState(api_.GetState(stream.get()));
}

int Run::PrepareAudio() {
  int block = config_.block > 0 ? config_.block : api_.GetFrameSize(h_);
  if (block <= 0) block = kFallbackBlock;
  tone_.emplace(config_.toneHz, rate_);
  AudioSource& source = UseWav() ? static_cast<AudioSource&>(wav_) : *tone_;
  if (source.SampleRate() != rate_) {
    converter_.emplace(api_, settings_.sampleRateIndex, block);
    if (!converter_->Ready()) return Failure("ResamplerCreate failed");
  }
  const int64_t limit = config_.duration > 0 ? std::llround(config_.duration * rate_) : -1;
  pump_.emplace(source, converter_ ? &*converter_ : nullptr, block, limit);

  char tone[64];
  std::snprintf(tone, sizeof tone, "a %g Hz tone", config_.toneHz);
  what_ = UseWav() ? WavName() : tone;
  std::printf("pushing %s at %d Hz%s to %s with %s, %d samples per call\n", what_.c_str(), rate_,
              converter_ ? " (converted from 48000 Hz)" : "", protocolName_, encoderName_, block);
  return kExitOk;
}

int Run::ConnectAndStart() {
  Deadline deadline;
  deadline.limited = true;
  deadline.end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(config_.connectTimeout));
  if (int code = steps_->Check("Connect", api_.Connect(h_, TimeoutAtDeadline, &deadline))) return code;
  errorsBefore_ = log_.Errors();
  if (effectiveProtocol_ == PROTOCOL_HLS_SFTP) {
    const std::string key = Text(api_.GetServerKey(h_));
    if (!key.empty())
      std::printf("server key: %s%s\n", key.c_str(),
                  Text(settings_.sftpServerKey).empty() ? " (pin it with --sftp-server-key)" : "");
  }
  if (int code = steps_->Check("StartStreaming", api_.StartStreaming(h_) == STATE_CONNECTED)) return code;
  announcer_.emplace(api_, h_, config_.sdpFile, capabilities_.flags[kCapabilitySdp] != 0, playlist_);
  if (TitlesWanted()) {
    // Said once, in place of the module's line at each title.
    if (std::string reason = NoTitlesReason(api_, effectiveProtocol_, config_.encoder); !reason.empty())
      Warn(reason + "; the title is not sent");
    else
      titles_.emplace(api_, h_, titleFeed_, log_);
  }
  return kExitOk;
}

// The pacing loop: pushes every block, reports progress; titles go on their own thread.
int Run::PushAll() {
  const Pacer pacer(rate_, config_.fast);
  Deadline pushDeadline;
  pushDeadline.interruptGrace = kPushInterruptGrace;
  ProgressLine progress(config_.quiet, config_.duration);
  AudioPump& pump = *pump_;
  while (!Interrupted() && pump.Next()) {
    const int answer =
        api_.PushAudio(h_, pump.Interleaved(), pump.Left(), pump.Right(), static_cast<uint64_t>(pump.Count()),
                       pump.Pts(), TimeoutAtDeadline, &pushDeadline);
    if (int code = steps_->Check("PushAudio", answer == 0)) return code;
    if (titles_) titles_->AudioSent();
    const int state = steps_->Poll();
    if (state == STATE_STOPPING) break;
    if (std::string error = announcer_->AfterBlock(); !error.empty()) return Failure(error);
    progress.Poll(static_cast<double>(pump.Pushed()) / rate_, state);
    pacer.Wait(pump.Pushed());
  }
  if (pump.ConverterFailed())
    return Failure("the resampler bank cannot convert to " + std::to_string(rate_) + " Hz");
  if (Interrupted()) std::printf("interrupted: stopping\n");
  // No title request runs beside Stop and Close.
  if (titles_) titles_->Finish(!Interrupted());
  return kExitOk;
}

int Run::CloseAndReport() {
  api_.Stop(h_);
  steps_->Poll();
  if (int code = steps_->Check("Close", api_.Close(h_))) return code;
  const double pushed = static_cast<double>(pump_->Pushed()) / rate_;
  std::printf("pushed %.1f s of audio\n", pushed);
  if (Interrupted()) return kExitInterrupted;
  if (pump_->Pushed() == 0) return Failure("no audio to push: " + what_ + " holds no samples");
  if (const int errors = log_.Errors() - errorsBefore_; errors > 0)
    return Failure("the stream ran, but the module reported " + std::to_string(errors) +
                   (errors == 1 ? " error" : " errors") + " (above): some audio may not have been delivered");
  // The list is full one segment after its last one began.
  const double fill = settings_.segmentDuration * (std::max(settings_.listSize, 1) + 1);
  if (!playlist_.empty() && !announcer_->PlaylistSeen() && pushed > fill)
    return Failure("no playlist appeared at " + playlist_);
  return kExitOk;
}

}  // namespace

int ReportUsage(const std::string& text) {
  std::fprintf(stderr, "ventrix-host: %s\n", text.c_str());
  return kExitUsage;
}

int RunStream(const HostConfig& config, LogPrinter& log) {
  Run run(config, log);
  for (int (Run::*step)() : {&Run::ReadInputs, &Run::CreateTheStream, &Run::ChooseEncoder,
                             &Run::ChooseRateAndBitrate, &Run::ApplyTheSettings, &Run::PrepareAudio,
                             &Run::ConnectAndStart, &Run::PushAll, &Run::CloseAndReport})
    if (int code = (run.*step)()) return code;
  return kExitOk;
}
