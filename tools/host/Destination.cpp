/*
 * Checks a host, mount and password against what the chosen protocol can take and turns the first
 * problem found into a message; it also explains which pairs of protocol and encoder cannot carry
 * titles or be decoded. The public functions answer an empty string when there is nothing to
 * report. CheckDestination goes from general to specific: the host first, then the SRT or the HLS
 * rules. No host name is looked up, no server is contacted, and no state is kept between calls.
 */
#include "Destination.h"

#include <arpa/inet.h>

#include <cstddef>

namespace {

// The module's SRT limits: the pass phrase as libsrt takes it, the stream id as
// the library's option buffer holds it.
constexpr size_t kMinPassPhrase = 10;
constexpr size_t kMaxPassPhrase = 80;
constexpr size_t kMaxStreamId = 512;

// A null pointer counts as an empty setting; building a std::string from null is undefined.
std::string Text(const char* text) { return text ? text : ""; }

bool IsSrt(int protocol) { return protocol == PROTOCOL_SRT || protocol == PROTOCOL_SRT_MPEGTS; }
// A range test: it holds only while the HLS protocols lie side by side, from PROTOCOL_HLS_FILE to
// PROTOCOL_HLS_SYNC, in the numbering.
bool IsHls(int protocol) { return protocol >= PROTOCOL_HLS_FILE && protocol <= PROTOCOL_HLS_SYNC; }
bool IsIcecast(int protocol) { return protocol == PROTOCOL_ICECAST2X || protocol == PROTOCOL_ICECAST20; }
// The source client of these kinds connects over IPv4 only.
bool IsIpv4Only(int protocol) { return IsIcecast(protocol) || protocol == PROTOCOL_SHOUTCAST_V1; }
bool IsOgg(int encoder) {
  return encoder == ENCODER_OPUS || encoder == ENCODER_VORBIS || encoder == ENCODER_FLAC;
}

// What --host names for the protocol.
const char* HostMeaning(int protocol) {
  // The answers are parts of sentences; both callers put them into a longer message.
  switch (protocol) {
    case PROTOCOL_HLS_FILE:
    case PROTOCOL_HLS_SYNC:  // without a sub-protocol: a folder
      return "the folder to publish into";
    case PROTOCOL_HLS_SFTP:
    case PROTOCOL_HLS_FTP:
      return "the server, a slash and the folder";
    case PROTOCOL_RTP:
    case PROTOCOL_RTP_MPEGTS:
    case PROTOCOL_UDP:
    case PROTOCOL_UDP_MPEGTS:
      return "the receiver's address or a multicast group";
    case PROTOCOL_SRT:
    case PROTOCOL_SRT_MPEGTS:
      return "the listener's name or address";
    default:
      return "the server's name or address";
  }
}

// An IPv6 address, bare or in brackets.
bool IsIpv6Address(std::string host) {
  // [::1] becomes ::1, while a bracket without its partner stays and makes inet_pton refuse the
  // text.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr address;
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string CheckHost(int protocol, const std::string& name, const std::string& host) {
  // HLS takes a folder, where "://" is no scheme.
  if (!IsHls(protocol) && host.find("://") != std::string::npos)
    return std::string("--host: give ") + HostMeaning(protocol) + ", not a URL (the port goes in --port)";
  // Only literal addresses are caught; a host name passes without being resolved.
  if (IsIpv4Only(protocol) && IsIpv6Address(host))
    return "--host: " + name +
           " reaches servers over IPv4 only; give an IPv4 address, or a name that has one";
  return {};
}

std::string CheckSrt(const std::string& protocol, const std::string& mount, const std::string& password) {
  if (mount.empty()) return "--mount is required for " + protocol + ": the stream id that the listener takes";
  if (mount.size() > kMaxStreamId)
    return "--mount: an SRT stream id has at most " + std::to_string(kMaxStreamId) + " bytes; this one has " +
           std::to_string(mount.size());
  // An empty password is accepted and skips the length check. Both limits are inclusive and count
  // bytes, not characters: 9 bytes are refused, 10 pass.
  if (!password.empty() && (password.size() < kMinPassPhrase || password.size() > kMaxPassPhrase))
    return "--password: an SRT pass phrase has " + std::to_string(kMinPassPhrase) + " to " +
           std::to_string(kMaxPassPhrase) + " bytes; this one has " + std::to_string(password.size());
  return {};
}

std::string CheckHlsName(const std::string& protocol, const std::string& mount) {
  if (mount.empty())
    return "--mount is required for " + protocol +
           ": the name of the playlist and its segments, e.g. --mount live";
  // For live/main the search stops at index 4 and the message names the slash.
  if (const size_t at = mount.find_first_of("/\\"); at != std::string::npos)
    return "--mount: '" + mount + "' holds a '" + mount[at] +
           "'; it names the playlist and its segments only (the folder goes in --host)";
  return {};
}

}  // namespace

std::string CheckDestination(const ModuleApi& api, int protocol, bool usesHost,
                             const StreamSettings& settings) {
  const std::string name = Text(api.GetProtocolName(protocol));
  if (usesHost && Text(settings.host).empty())
    return "--host is required for " + name + ": " + HostMeaning(protocol);
  // Runs even when usesHost is false, so a host that is given still has to be well formed; an
  // empty one passes.
  if (std::string error = CheckHost(protocol, name, Text(settings.host)); !error.empty()) return error;
  if (IsSrt(protocol)) return CheckSrt(name, Text(settings.mount), Text(settings.password));
  if (IsHls(protocol)) return CheckHlsName(name, Text(settings.mount));
  return {};
}

std::string NoTitlesReason(const ModuleApi& api, int protocol, int encoder) {
  switch (protocol) {
    case PROTOCOL_RTP:
    case PROTOCOL_UDP:
    case PROTOCOL_SRT:
    case PROTOCOL_RTSP:
      return Text(api.GetProtocolName(protocol)) + " streams carry no titles";
    // The MPEG-TS variants are not listed above and match neither test below, so they get the
    // empty answer.
    default:
      break;
  }
  if (IsHls(protocol)) return "HLS streams carry no titles";
  if (IsIcecast(protocol) && IsOgg(encoder))
    return "Icecast takes the titles of Ogg streams (opus, vorbis, flac) only inside the stream, which "
           "the module does not write";
  return {};
}

std::string UndecodableReason(int protocol, int encoder) {
  // L16, RTP's 16-bit PCM, is big-endian; there is no payload format for the other byte order.
  if (protocol == PROTOCOL_RTP && encoder == ENCODER_S16LE)
    return "RTP has no payload format for s16le (its 16-bit PCM, L16, is big-endian), so the session "
           "description names no codec and standard receivers cannot decode the stream; use --encoder s16be";
  return {};
}
