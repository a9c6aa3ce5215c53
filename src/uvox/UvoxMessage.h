// The Ultravox 2.1 frame, the message types and the handshake table.
#pragma once

#include <cstdint>
#include <string>

#include "uvox/UvoxSession.h"

enum UvoxMessageType : uint16_t {
  UVOX_MSG_AUTHENTICATE = 0x1001,
  UVOX_MSG_SETUP = 0x1002,
  UVOX_MSG_BUFFER_SIZE = 0x1003,
  UVOX_MSG_STANDBY = 0x1004,
  UVOX_MSG_TERMINATE = 0x1005,
  UVOX_MSG_FLUSH_META = 0x1006,
  UVOX_MSG_MAX_PAYLOAD = 0x1008,
  UVOX_MSG_CIPHER = 0x1009,
  UVOX_MSG_MIME_TYPE = 0x1040,
  UVOX_MSG_ICY_NAME = 0x1100,
  UVOX_MSG_ICY_GENRE = 0x1101,
  UVOX_MSG_ICY_URL = 0x1102,
  UVOX_MSG_ICY_PUB = 0x1103,
  UVOX_MSG_METADATA_XML = 0x3902,
  UVOX_MSG_STATION_LOGO = 0x4000,
  UVOX_MSG_ALBUM_ART = 0x4100,
  UVOX_MSG_AUDIO_MPEG = 0x7000,
  UVOX_MSG_AUDIO_AAC = 0x8001,
  UVOX_MSG_AUDIO_AACP = 0x8003,
  UVOX_MSG_AUDIO_OGG = 0x8004,
};

constexpr uint64_t kUvoxFrameOverhead = 7;
constexpr uint64_t kUvoxFragmentHeader = 6;
constexpr uint32_t kUvoxMaxReceivedPayload = 32768;

struct UvoxMessageRow {
  const char* name;
  int32_t messageClass;
  int32_t type;
  bool (*builder)(CUvoxSession&);
  bool (*parser)(CUvoxSession&);
};

// The handshake requests in order, ended by an all-zero row.
extern const UvoxMessageRow UvoxMessageTable[];

// Writes bytes 2 onward of one message of `messageType` with `n` payload bytes
// (and, for fragments, a header of id, count and index before them) into the
// send buffer; false when the buffer cannot grow to the message or the payload
// does not fit the 16-bit length.
bool UvoxMsg_Build(CUvoxSession& s, uint16_t messageType, const void* payload, uint64_t n);
bool UvoxMsg_BuildFragment(CUvoxSession& s, uint16_t messageType, uint16_t id, uint16_t count, uint16_t index,
                           const void* data, uint64_t n);

// Fields of the message in the receive buffer (complete or at least its header).
inline int UvoxMsg_Class(const ByteBuffer& b) { return b.data[2] >> 4; }
inline int UvoxMsg_Type(const ByteBuffer& b) { return (b.data[2] & 0x0F) * 256 + b.data[3]; }
inline uint32_t UvoxMsg_PayloadLength(const ByteBuffer& b) { return b.data[4] * 256u + b.data[5]; }
// The payload as text up to its end or the first zero byte.
std::string UvoxMsg_PayloadText(const ByteBuffer& b, uint32_t from = 0);
