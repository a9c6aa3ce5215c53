// The host's command line: one table of flags, each with its help line and the
// setter that stores its value.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ventrix.h"

// A flag found on the command line with its value (null for a switch).
struct FlagUse {
  const struct Flag* flag;
  const char* value;
};

// The settings record's own default of 128 bit/s suits no encoder.
constexpr int kDefaultBitrate = 128000;

// Everything the command line decides. Texts point into argv, which outlives the run.
struct HostConfig {
  const ModuleApi* api = nullptr;  // set before the flags are applied: names are the module's
  StreamSettings defaults{};       // the module's, with the host's bitrate
  StreamSettings settings{};       // the defaults, then the flags
  int protocol = -1;               // ProtocolKind; required
  int encoder = ENCODER_MP3;
  int subProtocol = -1;  // -1: not set
  int rate = 0;          // Hz; 0: the WAV's rate, else the encoder's best
  double toneHz = 1000;
  bool toneGiven = false;
  std::string wavPath;
  double duration = 0;         // seconds; 0: no limit
  bool durationGiven = false;  // else 20 s of the tone, or the whole WAV file
  int block = 0;               // samples per PushAudio; 0: the stream's frame size
  bool fast = false;
  bool quiet = false;
  std::string title;
  bool titleGiven = false;
  std::string titleFile;
  int logLevel = 2;  // errors; the module's warnings and notices on request
  bool logLevelGiven = false;
  bool bitrateGiven = false;
  bool bitrateInKilobits = false;     // given with its k
  std::vector<FlagUse> settingFlags;  // the flags given that set fields of `settings`, in order
  std::string sdpFile;
  double connectTimeout = 10;
};

// Splits argv into flags and values; answers an error text, empty on success.
// Needs no module, so unknown flags and missing values are reported first.
std::string SplitFlags(int argc, char** argv, std::vector<FlagUse>& uses);
bool HelpRequested(const std::vector<FlagUse>& uses);
// The last --module value, null when none is given.
const char* ModulePathOf(const std::vector<FlagUse>& uses);
// Stores every value into the config (config.api must be set); answers an error text.
std::string ApplyFlags(const std::vector<FlagUse>& uses, HostConfig& config);
void PrintHelp(FILE* out);
const char* FlagName(const FlagUse& use);
// Puts the field that the flag sets back to its value in `defaults`.
void RestoreDefault(const FlagUse& use, StreamSettings& settings, const StreamSettings& defaults);
// 'text', as the host quotes a value in its messages.
std::string Quoted(const std::string& text);
// "a, b, c", as the host lists names and numbers in its messages.
std::string Join(const std::vector<std::string>& names);
