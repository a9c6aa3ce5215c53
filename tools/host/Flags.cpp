/*
 * Turns the command line into a HostConfig through one static table that ties each flag's help
 * text to the functions that store and reset its value. SplitFlags comes first and pairs arguments
 * with table entries; HelpRequested and ModulePathOf can read that list before a module is loaded.
 * ApplyFlags then runs the setters in command-line order and needs config.api, because protocol
 * names, encoder names and rates are looked up there. It also collects the flags that can be
 * reset, for RestoreDefault. Errors travel as texts, and an empty text means success.
 */
#include "Flags.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string_view>

// Answers an error text for the value (the flag name is put before it), empty when stored.
using Setter = std::function<std::string(HostConfig&, const char*)>;
// Puts the field that the flag sets back to its value in the defaults (the second record).
using Restore = std::function<void(StreamSettings&, const StreamSettings&)>;

// An empty `set` marks an entry that ApplyFlags skips: the headings, --module and --help, the last
// two being read straight from the list of uses.
struct Action {
  Setter set;
  Restore restore;  // empty when the flag sets no field of the settings record
};

// Stays outside the unnamed namespace because Flags.h declares the same type for FlagUse; moved
// inside, it would become a different type and the pointers would no longer match.
struct Flag {
  const char* name;   // null for a heading line of the help
  const char* value;  // placeholder of the value; null for a switch
  const char* help;
  Action action;
};

namespace {

// Bounds that keep the values clear of overflow in the host and the module.
constexpr double kMaxSeconds = 86400;
// The module's own ranges: it keeps segment durations in whole milliseconds of an
// int and names segments by whole seconds; the table periods go to the muxer as
// plain decimal text; the maximum delay is whole microseconds of an int.
constexpr double kMinSegmentSeconds = 1;
// In milliseconds this is 2147483000, just under the int limit of 2147483647; one second more
// would pass it.
constexpr double kMaxSegmentSeconds = 2147483;
// A %g conversion keeps 0.0001 as it is but writes 0.00001 as 1e-05, so smaller periods could not
// be relied on to stay plain decimals.
constexpr double kMinTablePeriod = 0.0001;
// With six significant digits 999999 still prints in full, while 1000000 turns into 1e+06.
constexpr double kMaxTablePeriod = 999999;
// 2147 s is 2147000000 microseconds and fits an int; 2148 s would not.
constexpr double kMaxDelaySeconds = 2147;
constexpr long long kMaxIntField = std::numeric_limits<int32_t>::max();
constexpr double kMaxDuration = 1e7;
constexpr double kMaxTone = 24000;
// Also keeps the product in ReadBitrate within int32_t, whose maximum is 2147483647.
constexpr long long kMaxBitrate = 100000000;
constexpr double kDefaultToneSeconds = 20;

// The whole text has to be the number: "12x" stops before the x and fails, and so do an empty
// text, a leading space or plus sign, and a value too large for long long.
bool ParseInteger(const char* text, long long& out) {
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, out);
  return error == std::errc() && rest == end && rest != text;
}

// Reads a point as the decimal sign whatever the locale, so "0,5" fails. from_chars also takes
// "inf" and "nan", which the isfinite test turns away; a NaN would otherwise slip through the
// comparisons in ReadReal, as each of them is false for it.
bool ParseReal(const char* text, double& out) {
  const char* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, out);
  return error == std::errc() && rest == end && rest != text && std::isfinite(out);
}

// An integer in [lo, hi], stored into `out`.
template <class T>
std::string ReadInteger(const char* value, long long lo, long long hi, T& out) {
  // Left without a value because the tests below read it only after a successful parse.
  long long number;
  if (!ParseInteger(value, number) || number < lo || number > hi)
    return Quoted(value) + " is not an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
  // The cast checks nothing itself, so the caller's range must fit T.
  out = static_cast<T>(number);
  return {};
}

// Ten digits keep the larger bounds readable in messages: 2147483 prints as such, where plain %g
// would give 2.14748e+06.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// A number from 0 (or above 0 when `positive`) to `hi`.
std::string ReadReal(const char* value, bool positive, double hi, double& out) {
  double number;
  if (!ParseReal(value, number) || number < 0 || (positive && number == 0) || number > hi)
    return Quoted(value) +
           (positive ? " is not a number above 0 and at most " : " is not a number from 0 to ") + Number(hi);
  // Written only after the checks, so a refused value leaves the earlier one in place.
  out = number;
  return {};
}

// Works on two records passed at call time and captures only the member pointer, so one table
// entry serves whatever records RestoreDefault is given.
template <class T>
Restore RestoreOf(T StreamSettings::*field) {
  return [=](StreamSettings& s, const StreamSettings& defaults) { s.*field = defaults.*field; };
}

// Takes T from the field, so the same helper serves integer fields of different widths. Setter and
// reset are built from one member pointer and therefore cannot end up on different fields.
template <class T>
Action Integer(T StreamSettings::*field, long long lo, long long hi) {
  return {[=](HostConfig& c, const char* v) { return ReadInteger(v, lo, hi, c.settings.*field); },
          RestoreOf(field)};
}

// Seconds from `lo` to `hi`; `zeroToo`: 0 is taken as well (the module's "none").
Action Seconds(double StreamSettings::*field, double lo, double hi, bool zeroToo = false) {
  Setter set = [=](HostConfig& c, const char* v) -> std::string {
    double number;
    // Zero needs its own test because it lies below `lo` for the table periods: with 0.0001 to
    // 999999, "0" passes through `zeroToo` while "0.00005" is refused.
    if (ParseReal(v, number) && ((number >= lo && number <= hi) || (zeroToo && number == 0))) {
      c.settings.*field = number;
      return {};
    }
    return Quoted(v) + (zeroToo ? " is neither 0 nor a number from " : " is not a number from ") +
           Number(lo) + " to " + Number(hi);
  };
  return {set, RestoreOf(field)};
}

// Stores the pointer and copies nothing, so the text must outlive the settings. An empty value
// such as --agent= is stored as an empty string, not as null.
Action Text(const char* StreamSettings::*field) {
  Setter set = [=](HostConfig& c, const char* v) {
    c.settings.*field = v;
    return std::string();
  };
  return {set, RestoreOf(field)};
}

Action OnOff(uint8_t StreamSettings::*field) {
  Setter set = [=](HostConfig& c, const char* v) -> std::string {
    // Compares the whole text, so "01" or "true" is refused; after that the first character alone
    // decides.
    if (std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0) return Quoted(v) + " is not 0 or 1";
    c.settings.*field = v[0] == '1';
    return {};
  };
  return {set, RestoreOf(field)};
}

// One of a list of names; the position in the list is the value.
Action Choice(int32_t StreamSettings::*field, std::vector<std::string> names) {
  // The list is copied into the closure, which lives as long as the table.
  Setter set = [=](HostConfig& c, const char* v) -> std::string {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == v) {
        // The order of the names in the table is thus part of the meaning: for --fec-level "none"
        // stores 0, "5" stores 1 and "2d" stores 10. Inserting or reordering names changes the
        // values that the module receives.
        c.settings.*field = static_cast<int32_t>(i);
        return {};
      }
    return Quoted(v) + " is not one of " + Join(names);
  };
  return {set, RestoreOf(field)};
}

// Protocol kinds that have a name but no streamer, so no stream of theirs can be made.
bool HasDestination(int kind) {
  // Applied to --protocol only; --sub-protocol goes through AnyKind and takes these names as well.
  return kind != PROTOCOL_NONE && kind != PROTOCOL_ISM && kind != PROTOCOL_WAVEFILE;
}
bool AnyKind(int) { return true; }

// A kind named by one of the module's name tables, which answer "?" past their end;
// only the kinds that `usable` admits are taken and listed.
std::string ReadKind(const char* value, const char* what, const char* (*nameOf)(int), int& out,
                     bool (*usable)(int) = AnyKind) {
  std::vector<std::string> names;
  bool unusable = false;
  // The bound ends the scan even for a name table that never answers null or "?".
  for (int kind = 0; kind < 256; ++kind) {
    const char* name = nameOf(kind);
    if (!name || std::strcmp(name, "?") == 0) break;
    const bool named = std::strcmp(name, value) == 0;
    if (!usable(kind)) {
      // Remembered instead of answered at once, so that the scan goes on and the message can list
      // every usable name.
      unusable = unusable || named;
      continue;
    }
    if (named) {
      // `names` holds only the kinds passed so far at this point, which does not matter because it
      // is used for errors alone.
      out = kind;
      return {};
    }
    names.push_back(name);
  }
  if (unusable) return Quoted(value) + " has no destination; use one of " + Join(names);
  return std::string("unknown ") + what + " " + Quoted(value) + " (known: " + Join(names) + ")";
}

// Bit/s, or kbit/s with a "k" suffix as other encoders take it.
std::string ReadBitrate(const char* value, HostConfig& c) {
  std::string digits = value;
  long long scale = 1;
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
    digits.pop_back();
    scale = 1000;
  }
  // Follows the latest --bitrate, so a repeated flag without the suffix clears it again.
  c.bitrateInKilobits = scale != 1;
  long long number;
  // The limit is divided by the scale before the multiplication: "128k" gives 128 against a limit
  // of 100000 and is stored as 128000. A lone "k" leaves no digits and fails to parse.
  if (!ParseInteger(digits.c_str(), number) || number < 1 || number > kMaxBitrate / scale)
    return Quoted(value) + " is not a bitrate from 1 to " + std::to_string(kMaxBitrate) +
           " bit/s (or 1k to " + std::to_string(kMaxBitrate / 1000) + "k)";
  // The field holds bit/s whichever way the value was written.
  c.settings.bitrate = static_cast<int32_t>(number * scale);
  return {};
}

std::string ReadRate(const char* value, HostConfig& c) {
  const ModuleApi& api = *c.api;
  long long hz = 0;
  // The upper limit is tested here because the module's lookup takes an int; a larger number would
  // change its value in the cast.
  const bool number = ParseInteger(value, hz) && hz > 0 && hz <= std::numeric_limits<int>::max();
  const int index = number ? api.GetSampleRateIndex(static_cast<int>(hz)) : 0;
  // The module rounds up to the next rate; the host takes only the rates themselves.
  if (index == RATE_AUTO || api.GetSampleRate(index) != hz) {
    // Asks the module for its rates, counting from 1, so the message follows the loaded module and
    // not a list kept here.
    std::vector<std::string> rates;
    for (int i = 1; i <= api.GetSampleRateCount(); ++i) rates.push_back(std::to_string(api.GetSampleRate(i)));
    return Quoted(value) + " is not a stream rate (" + Join(rates) + ")";
  }
  // Both forms are kept: the rate in Hz for the host and the index for the module. They must
  // change together.
  c.rate = static_cast<int>(hz);
  c.settings.sampleRateIndex = index;
  return {};
}

// Built on the first call and never changed, so the entries keep their addresses. FlagUse stores
// such addresses, and flags are recognised by comparing them. The order of the entries is the
// order of the help, where a heading covers the entries up to the next one.
const std::vector<Flag>& Flags() {
  using S = StreamSettings;
  static const std::vector<Flag> flags = {
      {nullptr, nullptr, "Module and stream", {}},
      {"--module", "PATH", "module to load (default: the module built beside this host)", {}},
      {"--protocol", "NAME", "protocol kind, e.g. hls_file, udp_mpegts, icecast2x (required)",
       [](HostConfig& c, const char* v) {
         return ReadKind(v, "protocol", c.api->GetProtocolName, c.protocol, HasDestination);
       }},
      {"--encoder", "NAME", "encoder kind, e.g. mp3, aac, opus, flac (default mp3)",
       [](HostConfig& c, const char* v) {
         return ReadKind(v, "encoder", c.api->GetEncoderKindName, c.encoder);
       }},
      {"--sub-protocol", "NAME", "protocol kind that an hls_sync stream follows",
       [](HostConfig& c, const char* v) {
         return ReadKind(v, "protocol", c.api->GetProtocolName, c.subProtocol);
       }},

      {nullptr, nullptr, "Stream settings", {}},
      {"--host", "TEXT",
       "server host; hls_file: the folder; hls_sftp, hls_ftp: server/folder below the login folder, "
       "server//folder from the root",
       Text(&S::host)},
      {"--port", "N", "server port, 0 for the protocol's default", Integer(&S::port, 0, 65535)},
      {"--mount", "TEXT", "mount point, path, SRT stream id or HLS file name", Text(&S::mount)},
      {"--user", "TEXT", "user name (default for icecast2x and icecast20: source)", Text(&S::user)},
      {"--password", "TEXT", "password; also the SRT pass phrase and the SFTP key's pass phrase",
       Text(&S::password)},
      {"--local-address", "ADDR", "local address to bind outgoing connections to", Text(&S::localAddress)},
      {"--bitrate",
       "BITS",
       "encoder bitrate in bit/s, or in kbit/s with k: 128k (default 128k)",
       {[](HostConfig& c, const char* v) {
          // Set outside the settings record, so the reset beside it does not clear it: a Restore
          // sees only the two records and puts back the bitrate field alone.
          c.bitrateGiven = true;
          return ReadBitrate(v, c);
        },
        RestoreOf(&S::bitrate)}},
      {"--rate",
       "HZ",
       "sample rate, 8000 to 48000 (default: the WAV file's, else the encoder's best)",
       {[](HostConfig& c, const char* v) { return ReadRate(v, c); }, RestoreOf(&S::sampleRateIndex)}},
      {"--channels", "MODE", "mono, stereo or joint (default stereo)",
       Choice(&S::channelMode, {"mono", "stereo", "joint"})},
      {"--high-quality", "0|1", "encoder quality option (default 1)", OnOff(&S::highQuality)},
      {"--bit-reservoir", "0|1", "encoder bit reservoir (default 1)", OnOff(&S::bitReservoir)},
      {"--cutoff", "HZ", "encoder low-pass cutoff, 0 for the encoder's own",
       Integer(&S::cutoff, 0, std::numeric_limits<int32_t>::max())},
      {"--name", "TEXT", "stream name advertised to the server", Text(&S::name)},
      {"--description", "TEXT", "stream description", Text(&S::description)},
      {"--genre", "TEXT", "stream genre", Text(&S::genre)},
      {"--url", "URL", "address of the stream's home page", Text(&S::url)},
      {"--public", "0|1", "ask the server to list the stream publicly (default 0)", OnOff(&S::isPublic)},
      {"--segment-duration", "SEC", "HLS segment duration (default 6.4)",
       Seconds(&S::segmentDuration, kMinSegmentSeconds, kMaxSegmentSeconds)},
      {"--list-size", "N", "HLS playlist length (default 5)",
       Integer(&S::listSize, 0, std::numeric_limits<int32_t>::max())},
      {"--rtp-payload-type", "N", "RTP payload type, 0 for the muxer's own",
       Integer(&S::rtpPayloadType, 0, 127)},
      {"--payload-size", "BYTES", "bytes per network packet, 0 for the protocol's default",
       Integer(&S::payloadSize, 0, 65535)},
      {"--ttl", "N", "multicast time-to-live (default 64)", Integer(&S::ttl, 0, 255)},
      {"--fec-kind", "KIND", "forward error correction kind: parity, ulp or prompeg (default parity)",
       Choice(&S::fecKind, {"parity", "ulp", "prompeg"})},
      {"--fec-level", "LEVEL",
       "FEC level: none, 5, 10, 20, 25, 33, 50, 100rec3, 100rec4, 1d, 2d (default none)",
       Choice(&S::fecLevel, {"none", "5", "10", "20", "25", "33", "50", "100rec3", "100rec4", "1d", "2d"})},
      {"--fec-rows", "N", "FEC rows (default 4)", Integer(&S::fecRows, 0, 255)},
      {"--fec-columns", "N", "FEC columns (default 4)", Integer(&S::fecColumns, 0, 255)},
      {"--pes-data-align", "0|1", "MPEG-TS PES data alignment (default 1)", OnOff(&S::pesDataAlign)},
      {"--pat-period", "SEC", "MPEG-TS PAT period (default 0.5)",
       Seconds(&S::patPeriod, kMinTablePeriod, kMaxTablePeriod, true)},
      {"--sdt-period", "SEC", "MPEG-TS SDT period (default 1)",
       Seconds(&S::sdtPeriod, kMinTablePeriod, kMaxTablePeriod, true)},
      {"--pcr-period", "MS", "MPEG-TS PCR period in milliseconds (default 10)",
       Integer(&S::pcrPeriod, 0, kMaxIntField)},
      {"--mux-rate", "BITS", "MPEG-TS mux rate, 0 for the computed one",
       Integer(&S::muxRate, 0, kMaxIntField)},
      {"--max-delay", "SEC", "muxer maximum delay (default 2)", Seconds(&S::maxDelay, 0, kMaxDelaySeconds)},
      {"--service-type", "TEXT", "MPEG-TS service type, empty for the encoder's", Text(&S::serviceType)},
      {"--sftp-key-text", "TEXT", "SFTP private key as text (wins over --sftp-key-file)",
       Text(&S::sftpKeyText)},
      {"--sftp-key-file", "PATH", "SFTP private key file", Text(&S::sftpKeyFile)},
      {"--sftp-server-key", "TEXT", "expected SFTP server key hash; empty accepts any key",
       Text(&S::sftpServerKey)},
      {"--tls-verify", "0|1", "verify the TLS peer (default 1)", OnOff(&S::tlsVerify)},
      {"--ca-file", "PATH", "file of trusted CA certificates", Text(&S::caFile)},
      {"--ca-directory", "PATH", "folder of trusted CA certificates", Text(&S::caDirectory)},
      {"--frame-marker", "0|1", "frame markers in MPEG audio and ADTS headers (default 0)",
       OnOff(&S::frameMarker)},
      {"--parameters", "TEXT", "parameter text, key=value;key=value", Text(&S::parameters)},
      {"--agent", "TEXT", "agent and product title sent to servers", Text(&S::agent)},

      {nullptr, nullptr, "Audio and metadata", {}},
      {"--tone", "HZ", "push a sine tone of this frequency (the default, 1000)",
       [](HostConfig& c, const char* v) {
         // Needed because toneHz has a default of its own, so its value cannot tell whether the
         // flag was given; ApplyFlags uses this to refuse --tone together with --wav.
         c.toneGiven = true;
         return ReadReal(v, true, kMaxTone, c.toneHz);
       }},
      {"--wav", "FILE",
       "push a WAV file (- for standard input): 16/24/32-bit PCM or 32-bit float, mono or stereo",
       [](HostConfig& c, const char* v) {
         c.wavPath = v;
         return std::string();
       }},
      {"--duration", "SEC",
       "seconds of audio to push, 0 for no limit (default: 20 for the tone, a WAV file whole)",
       [](HostConfig& c, const char* v) {
         // Tells an explicit 0, meaning no limit, from a missing flag, for which ApplyFlags picks
         // the default.
         c.durationGiven = true;
         return ReadReal(v, false, kMaxDuration, c.duration);
       }},
      {"--block", "N", "samples per PushAudio call, 0 for the stream's frame size (default 0)",
       [](HostConfig& c, const char* v) { return ReadInteger(v, 0, 1 << 20, c.block); }},
      {"--fast", nullptr, "push as fast as possible instead of in real time",
       [](HostConfig& c, const char*) {
         c.fast = true;
         return std::string();
       }},
      {"--title", "TEXT", "stream title sent with UpdateMetadata",
       [](HostConfig& c, const char* v) {
         c.title = v;
         // Lets an empty title count as given, which the text alone could not show.
         c.titleGiven = true;
         return std::string();
       }},
      {"--title-file", "FILE", "take the title from the file's first line, again whenever it changes",
       [](HostConfig& c, const char* v) {
         c.titleFile = v;
         return std::string();
       }},

      {nullptr, nullptr, "Run", {}},
      {"--connect-timeout", "SEC", "give up connecting after this long (default 10)",
       [](HostConfig& c, const char* v) { return ReadReal(v, true, kMaxSeconds, c.connectTimeout); }},
      {"--sdp-file", "PATH", "write the session description of an rtp or rtp_mpegts stream to this file",
       [](HostConfig& c, const char* v) {
         c.sdpFile = v;
         return std::string();
       }},
      {"--log-level", "N",
       "module log level 0 to 9: 2 errors, 3 warnings, 4 notices, 9 everything; lines of the audio path "
       "and the media library carry DATA (default: errors, but not those of a call that failed, which "
       "the host's one failure line replaces; any level given shows them too)",
       [](HostConfig& c, const char* v) {
         c.logLevelGiven = true;
         return ReadInteger(v, 0, 9, c.logLevel);
       }},
      {"--quiet", nullptr, "no progress lines",
       [](HostConfig& c, const char*) {
         c.quiet = true;
         return std::string();
       }},
      {"--help", nullptr, "list the flags and stop (also -h)", {}},
  };
  return flags;
}

// The test for a null name skips the headings and must come first, since comparing with a null
// pointer would read through it. Returns null for an unknown name.
const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : Flags())
    if (flag.name && name == flag.name) return &flag;
  return nullptr;
}

}  // namespace

const char* FlagName(const FlagUse& use) { return use.flag->name; }

void RestoreDefault(const FlagUse& use, StreamSettings& settings, const StreamSettings& defaults) {
  // Flags outside the settings record have no reset function; calling an empty std::function would
  // throw.
  if (use.flag->action.restore) use.flag->action.restore(settings, defaults);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  // The separator goes in front of each name once there is text, so none trails at the end; an
  // empty list gives an empty text.
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string SplitFlags(int argc, char** argv, std::vector<FlagUse>& uses) {
  for (int i = 1; i < argc; ++i) {
    // "--flag=value" as well as "--flag value"; "-h" as the usual short form of --help.
    std::string_view arg = argv[i];
    const char* inlineValue = nullptr;
    // Only an argument starting with "--" is split, at its first equals sign: --port=8000 becomes
    // "--port" and "8000", and --parameters=a=1 keeps "a=1" as its value.
    if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string_view::npos) {
      // Points into the argv entry itself, which supplies the terminating zero. For --mount= it
      // points to an empty string and is not null, so the flag counts as having a value.
      inlineValue = argv[i] + equals + 1;
      arg = arg.substr(0, equals);
    }
    const Flag* flag = FindFlag(arg == "-h" ? "--help" : arg);
    if (!flag) {
      // `arg` has lost its value by now, so the message shows only the name of a flag written with
      // an equals sign.
      if (arg.rfind("-", 0) == 0) return "unknown flag " + std::string(arg) + " (see --help)";
      return "unexpected argument " + Quoted(argv[i]) + " (see --help)";
    }
    const char* value = inlineValue;
    if (!flag->value && inlineValue) return std::string(flag->name) + " takes no value";
    if (flag->value && !inlineValue) {
      // Must precede the look at the next argument, which does not exist when the flag stands
      // last.
      if (i + 1 >= argc) return std::string(flag->name) + " needs a value (" + flag->value + ")";
      // A flag where the value belongs: the value was forgotten (--flag=--x passes such a text).
      const std::string_view next = argv[i + 1];
      // Only known flags are refused here, so --title --x takes "--x" as the title while --title
      // --quiet is an error. A single dash always passes, which lets "-" name standard input for
      // --wav and leaves "-5" to the setter's range check.
      if (next.rfind("--", 0) == 0 && FindFlag(next.substr(0, next.find('='))))
        return std::string(flag->name) + " needs a value (" + flag->value + "), but " +
               std::string(next.substr(0, next.find('='))) + " follows it";
      // Advances the loop index as well, so the value is not read as an argument of its own.
      value = argv[++i];
    }
    uses.push_back({flag, value});
  }
  return {};
}

bool HelpRequested(const std::vector<FlagUse>& uses) {
  // Compares entries, not spellings, so -h is found too: SplitFlags has already mapped it to the
  // same entry.
  for (const FlagUse& use : uses)
    if (use.flag == FindFlag("--help")) return true;
  return false;
}

const char* ModulePathOf(const std::vector<FlagUse>& uses) {
  // Scans to the end without stopping, so a later --module replaces an earlier one, as repeated
  // flags do in ApplyFlags.
  const char* path = nullptr;
  for (const FlagUse& use : uses)
    if (use.flag == FindFlag("--module")) path = use.value;
  return path;
}

std::string ApplyFlags(const std::vector<FlagUse>& uses, HostConfig& config) {
  for (const FlagUse& use : uses) {
    if (!use.flag->action.set) continue;
    // Repeated flags simply store again and the last one wins. At the first error the config keeps
    // what the earlier flags stored.
    std::string error = use.flag->action.set(config, use.value);
    if (!error.empty()) return std::string(use.flag->name) + ": " + error;
    // Recorded only after the value was accepted. A flag given twice appears twice, and resetting
    // it again has no further effect.
    if (use.flag->action.restore) config.settingFlags.push_back(use);
  }
  // The checks across flags wait until all values are stored, so the result does not depend on the
  // order in which the flags were given.
  if (config.protocol < 0) return "--protocol is required (see --help)";
  if (config.toneGiven && !config.wavPath.empty()) return "--tone and --wav exclude each other";
  if (config.titleGiven && !config.titleFile.empty()) return "--title and --title-file exclude each other";
  // Has to follow the loop because --wav may come after other flags. Without --duration a tone
  // gets 20 s, and a WAV file gets 0, which means no limit and so plays it whole.
  if (!config.durationGiven) config.duration = config.wavPath.empty() ? kDefaultToneSeconds : 0;
  return {};
}

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "usage: ventrix-host --protocol NAME [flags]\n"
               "Streams a tone or a WAV file through the module to one destination.\n"
               "A flag's value follows it, or its = sign: --port 8000 or --port=8000.\n");
  for (const Flag& flag : Flags()) {
    if (!flag.name) {
      std::fprintf(out, "\n%s:\n", flag.help);
      continue;
    }
    std::string left = std::string(flag.name) + (flag.value ? std::string(" ") + flag.value : "");
    // The left column is padded to 26 characters, not cut: a longer flag with its placeholder
    // would push its help text to the right.
    std::fprintf(out, "  %-26s %s\n", left.c_str(), flag.help);
  }
}
