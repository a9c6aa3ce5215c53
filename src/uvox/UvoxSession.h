// The state of one Ultravox connection: socket, handshake position, message
// buffers, overflow queue, negotiated values, configuration and the items
// waiting to go out between audio messages.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "uvox/ByteBuffer.h"

enum UvoxConnState {
  UVOX_CONN_CLOSED = 0,
  UVOX_CONN_CONFIGURED = 1,
  UVOX_CONN_CONNECTING = 2,
  UVOX_CONN_HANDSHAKE = 3,
  UVOX_CONN_READY = 4,
};

enum UvoxImageType { UVOX_IMAGE_JPEG = 0, UVOX_IMAGE_PNG = 1, UVOX_IMAGE_BMP = 2, UVOX_IMAGE_GIF = 3 };

struct UvoxQueueChunk {
  static constexpr uint64_t kSize = 4096;
  uint8_t data[kSize];
  uint64_t filled = 0;
  uint64_t sent = 0;
  UvoxQueueChunk* previous = nullptr;
  UvoxQueueChunk* next = nullptr;
};

struct UvoxPendingImage {
  ByteBuffer bytes;
  int32_t type = UVOX_IMAGE_JPEG;
  uint32_t index = 0;  // 0: not started, else the next fragment, from 1
  bool pending = false;
  uint32_t id = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
};

struct CUvoxSession {
  static constexpr uint64_t kInitialBuffer = 2055;  // header, 2048 payload bytes, trailer

  CUvoxSession();
  CUvoxSession(const CUvoxSession&) = delete;
  CUvoxSession& operator=(const CUvoxSession&) = delete;
  ~CUvoxSession();

  int socket = -1;
  UvoxConnState connState = UVOX_CONN_CLOSED;
  int32_t row = 0;
  UvoxQueueChunk* queueHead = nullptr;
  uint64_t queuedBytes = 0;
  uint32_t droppedChunks = 0;
  uint32_t queueFill = 0;
  ByteBuffer sendBuffer;
  ByteBuffer recvBuffer;
  uint64_t expectedLength = 0;
  std::string detail;
  std::string cipherKey;
  int32_t bufferSize = 0;
  int32_t maxPayload = 0;
  int32_t audioClass = 0;
  int32_t audioType = 0;
  std::string logName = "uvox21";
  std::string host;
  uint16_t port = 0;
  uint32_t streamId = 0;
  std::string userId, password, mimeType;
  int32_t bitrate = 0;
  std::string icyName, icyGenre, icyUrl;
  uint8_t icyPublic = 0;
  std::string localAddress;

  std::shared_mutex pendingLock;
  uint32_t messageId = 0;
  std::string metadataText;
  bool metadataPending = false;
  UvoxPendingImage stationLogo;
  UvoxPendingImage albumArt;
};

// Sends the message built in the send buffer, through the overflow queue when
// it holds bytes. False on a failed send (would-block included) with nothing queued.
bool UvoxSession_Send(CUvoxSession& s);
void UvoxSession_QueueAppend(CUvoxSession& s, const uint8_t* bytes, uint64_t n);
// Sends what the socket takes now. False when the connection failed (a full
// socket buffer is no failure).
bool UvoxSession_QueueFlush(CUvoxSession& s);
// Drops every queued byte and resets the drop count and fill level.
void UvoxSession_QueueClear(CUvoxSession& s);
// The next message id, 1 to 32, shared by metadata and images.
uint32_t UvoxSession_NextId(CUvoxSession& s);
