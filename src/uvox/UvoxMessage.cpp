/*
 * Builds the outgoing Ultravox frames in the session's send buffer and reads the values out of the
 * server's answers in its receive buffer. The message table joins both into the handshake, one row
 * per request, and the client walks it from top to bottom. The order matters: the answer to Cipher
 * brings the key with which Authenticate enciphers user id and password. All builders share one
 * send buffer, so a message has to be sent before the next is built.
 */
#include "uvox/UvoxMessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uvox/Xtea.h"

namespace {

// The largest length that fits the two length bytes of the header.
constexpr uint64_t kMaxPayload = 0xFFFF;
constexpr size_t kFormatArea = 128;  // formatted payloads: at most 127 characters

// High byte first: 300 is written as 0x01 0x2C.
void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Room for a message of n payload bytes, its header written; the payload goes at byte 6.
uint8_t* BeginMessage(CUvoxSession& s, uint16_t messageType, uint64_t n) {
  // The limit is tested first; a larger n would be cut to 16 bits in the header and no longer
  // match the data.
  if (n > kMaxPayload || !s.sendBuffer.Reserve(n + kUvoxFrameOverhead)) return nullptr;
  uint8_t* m = s.sendBuffer.data;
  // Bytes 0 and 1 were written when the session was made.
  PutWord(m + 2, messageType);
  PutWord(m + 4, static_cast<uint16_t>(n));
  // The closing zero byte: for the payload "2.1" at bytes 6 to 8 it is byte 9.
  m[6 + n] = 0;
  s.sendBuffer.used = n + kUvoxFrameOverhead;
  return m + 6;
}

bool BuildText(CUvoxSession& s, uint16_t type, const std::string& text) {
  return UvoxMsg_Build(s, type, text.data(), text.size());
}

template <typename... Args>
bool BuildFormatted(CUvoxSession& s, uint16_t type, const char* format, Args... args) {
  char area[kFormatArea];
  int n = std::snprintf(area, sizeof area, format, args...);
  if (n < 0) return false;
  // snprintf returns the length the whole text would have had. A result of 200 becomes 127, the
  // characters really in the area, so the copy stays inside it.
  if (static_cast<size_t>(n) >= sizeof area) n = sizeof area - 1;
  const bool ok = UvoxMsg_Build(s, type, area, static_cast<uint64_t>(n));
  std::memset(area, 0, sizeof area);  // may hold enciphered credentials
  return ok;
}

bool BuildCipher(CUvoxSession& s) { return BuildText(s, UVOX_MSG_CIPHER, "2.1"); }

// Needs the key that ParseCipher stored from the answer to the row before.
bool BuildAuthenticate(CUvoxSession& s) {
  // The password is enciphered first, but the user id goes first on the wire.
  const std::string password = Xtea_EncryptHex(s.password, s.cipherKey);
  const std::string user = Xtea_EncryptHex(s.userId, s.cipherKey);
  return BuildFormatted(s, UVOX_MSG_AUTHENTICATE, "2.1:%lu:%s:%s", static_cast<unsigned long>(s.streamId),
                        user.c_str(), password.c_str());
}

bool BuildMimeType(CUvoxSession& s) { return BuildText(s, UVOX_MSG_MIME_TYPE, s.mimeType); }
bool BuildSetup(CUvoxSession& s) { return BuildFormatted(s, UVOX_MSG_SETUP, "%d:%d", s.bitrate, s.bitrate); }
bool BuildBufferSize(CUvoxSession& s) { return BuildText(s, UVOX_MSG_BUFFER_SIZE, "240:1"); }
bool BuildMaxPayload(CUvoxSession& s) { return BuildText(s, UVOX_MSG_MAX_PAYLOAD, "16377:0"); }
// The three ICY rows all go out, or none, by the ICY name.
bool BuildIcyName(CUvoxSession& s) {
  // False here makes the handshake skip the row rather than fail.
  return !s.icyName.empty() && BuildText(s, UVOX_MSG_ICY_NAME, s.icyName);
}
bool BuildIcyGenre(CUvoxSession& s) {
  return !s.icyName.empty() && BuildText(s, UVOX_MSG_ICY_GENRE, s.icyGenre);
}
bool BuildIcyUrl(CUvoxSession& s) { return !s.icyName.empty() && BuildText(s, UVOX_MSG_ICY_URL, s.icyUrl); }
bool BuildIcyPub(CUvoxSession& s) {
  // A single character without a terminator; the flag 1 is sent as "1". Only values from 0 to 9
  // give a digit.
  const char digit = static_cast<char>('0' + s.icyPublic);
  return UvoxMsg_Build(s, UVOX_MSG_ICY_PUB, &digit, 1);
}
bool BuildFlushMeta(CUvoxSession& s) { return BuildText(s, UVOX_MSG_FLUSH_META, "0"); }
bool BuildStandBy(CUvoxSession& s) { return BuildText(s, UVOX_MSG_STANDBY, "0"); }

// "ACK:" and at least one byte of value.
bool HasValue(CUvoxSession& s, const char* tooShort) {
  // Four bytes of "ACK:" plus one. The parsers then read from offset 4, so "ACK:240" yields "240".
  if (UvoxMsg_PayloadLength(s.recvBuffer) >= 5) return true;
  s.detail = tooShort;
  return false;
}

// Stops at the first character that is not a digit, so "16377:0" gives 16377. Text without a
// leading number gives 0.
int32_t ParseNumber(const std::string& text) {
  return static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

bool ParseCipher(CUvoxSession& s) {
  if (!HasValue(s, "Cipher response payload too short")) return false;
  s.cipherKey = UvoxMsg_PayloadText(s.recvBuffer, 4);
  return true;
}

bool ParseBufferSize(CUvoxSession& s) {
  if (!HasValue(s, "BufferSize response payload too short")) return false;
  s.bufferSize = ParseNumber(UvoxMsg_PayloadText(s.recvBuffer, 4));
  return true;
}

bool ParseMaxPayload(CUvoxSession& s) {
  if (!HasValue(s, "MaxPayload response payload too short")) return false;
  s.maxPayload = ParseNumber(UvoxMsg_PayloadText(s.recvBuffer, 4));
  // A fragment begins with three words, 6 bytes, so a limit of 6 would leave no room for data; 7
  // is the smallest accepted. A text without a number parses as 0 and is refused here too.
  if (s.maxPayload > 6) return true;
  s.detail = "MaxPayload too small: " + std::to_string(s.maxPayload);
  return false;
}

}  // namespace

// Class and type are what the answer must carry. A null parser means that the ACK alone is enough.
// The row without a name ends the table, and the walk stops on it.
const UvoxMessageRow UvoxMessageTable[] = {
    {"Cipher", 1, 0x009, BuildCipher, ParseCipher},
    {"Authenticate", 1, 0x001, BuildAuthenticate, nullptr},
    {"MimeType", 1, 0x040, BuildMimeType, nullptr},
    {"Setup", 1, 0x002, BuildSetup, nullptr},
    {"BufferSize", 1, 0x003, BuildBufferSize, ParseBufferSize},
    {"MaxPayload", 1, 0x008, BuildMaxPayload, ParseMaxPayload},
    {"IcyName", 1, 0x100, BuildIcyName, nullptr},
    {"IcyGenre", 1, 0x101, BuildIcyGenre, nullptr},
    {"IcyUrl", 1, 0x102, BuildIcyUrl, nullptr},
    {"IcyPub", 1, 0x103, BuildIcyPub, nullptr},
    {"FlushMeta", 1, 0x006, BuildFlushMeta, nullptr},
    {"StandBy", 1, 0x004, BuildStandBy, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

bool UvoxMsg_Build(CUvoxSession& s, uint16_t messageType, const void* payload, uint64_t n) {
  uint8_t* p = BeginMessage(s, messageType, n);
  if (!p) return false;
  // An empty message may come with a null payload, as the terminate message does, and memcpy must
  // not get one.
  if (n) std::memcpy(p, payload, n);
  return true;
}

bool UvoxMsg_BuildFragment(CUvoxSession& s, uint16_t messageType, uint16_t id, uint16_t count, uint16_t index,
                           const void* data, uint64_t n) {
  // The fragment header counts as payload, so it takes its share of the 65535 bytes.
  uint8_t* p = BeginMessage(s, messageType, n + kUvoxFragmentHeader);
  if (!p) return false;
  PutWord(p, id);
  PutWord(p + 2, count);
  PutWord(p + 4, index);
  if (n) std::memcpy(p + kUvoxFragmentHeader, data, n);
  return true;
}

// The payload from byte `from` on, cut at the first zero byte. Empty if `from` lies at or past the
// end, or if the buffer holds less than the header announces.
std::string UvoxMsg_PayloadText(const ByteBuffer& b, uint32_t from) {
  const uint32_t n = UvoxMsg_PayloadLength(b);
  if (from >= n || b.used < 6 + uint64_t{n}) return {};
  const char* start = reinterpret_cast<const char*>(b.data + 6 + from);
  const size_t length = n - from;
  return std::string(start, strnlen(start, length));
}
