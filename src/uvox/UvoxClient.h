// CUvoxClient: the broadcaster side of an Ultravox 2.1 connection. Its steps
// never block: every socket check is a poll with a zero time-out and the
// caller repeats Connect until the handshake is complete, waiting in between
// with WaitForProgress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "uvox/UvoxSession.h"

namespace pugi {
class xml_document;
}

enum UvoxClientState {
  UVOX_CLIENT_IDLE = 0,
  UVOX_CLIENT_CONFIGURED = 1,
  UVOX_CLIENT_READY = 2,
  UVOX_CLIENT_STREAMING = 3,
  UVOX_CLIENT_BAD_CONFIG = 4,
  UVOX_CLIENT_ERROR = 5,
};

class CUvoxClient {
 public:
  CUvoxClient();
  CUvoxClient(const CUvoxClient&) = delete;
  CUvoxClient& operator=(const CUvoxClient&) = delete;
  ~CUvoxClient();

  void SetLogName(const std::string& name) { session->logName = name; }
  const std::string& GetLogName() const { return session->logName; }

  bool Configure(const std::string& host, int port, uint32_t streamId, const std::string& userId,
                 const std::string& password, const std::string& mimeType, int32_t bitrate,
                 const std::string& icyName, const std::string& icyGenre, const std::string& icyUrl,
                 uint8_t icyPublic, const std::string& localAddress);
  // True only when the handshake is complete.
  bool Connect();
  // Waits at most ms for the socket event that the connect's current step
  // needs; true when it came (or there is nothing to wait for).
  bool WaitForProgress(int ms);
  // 1 when a whole message is in the receive buffer.
  int ReadMessage();
  void Disconnect();
  void DisconnectOnError();
  void SetError(const std::string& text);
  std::string PeerText() const;

  // Streaming: one audio message per call, pending items before it.
  bool Send(const uint8_t* bytes, int32_t length);
  bool SetMetadata(const pugi::xml_document& document);
  bool SetStationLogo(const ByteBuffer& image, int32_t type);
  bool SetAlbumArt(const ByteBuffer& image, int32_t type);
  uint32_t GetDroppedChunks() const;
  uint32_t GetQueueFill() const;

  static bool StaticInit() { return true; }  // POSIX sockets need no start-up
  static void StaticExit() {}

  std::unique_ptr<CUvoxSession> session;
  std::string lastError;
  UvoxClientState state = UVOX_CLIENT_IDLE;

 private:
  bool StartConnect();
  bool PollConnect();
  bool HandshakeStep();
  bool SendRequest();
  bool FailedSend(const char* what);
  int PeerClosed();
  void SendPendingItem();
  void SendMetadata();
  void SendImageFragment(UvoxPendingImage& item, bool logo);
};
