#include "uvox/StreamerShoutv2.h"

#include <cstdlib>
#include <mutex>

#include "core/QueueCongestion.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kCapabilities = kServerCapabilities;
constexpr uint64_t kEncoders = 15;  // ENCODER_MP3 to ENCODER_HEAACV2
constexpr int kConnectSliceMs = 1;
constexpr const char* kSendFailed = "uvox21 send failed";
constexpr const char* kOverflow = "uvox21 overflow buffers";
constexpr const char* kNoClient = "No encoder selected";

}  // namespace

CStreamer_shoutv2::CStreamer_shoutv2(int protocolKind, const std::string& streamName)
    : CStreamer_mux(protocolKind, streamName) {}

CStreamer_shoutv2::~CStreamer_shoutv2() { Close(); }

uint64_t CStreamer_shoutv2::GetCapabilityFlags() { return kCapabilities; }

uint64_t CStreamer_shoutv2::GetEncoderMask() { return kEncoders; }

bool CStreamer_shoutv2::SelectEncoder(unsigned kind) {
  if (!CStreamer_mux::SelectEncoder(kind)) {
    SetState(STATE_IDLE);
    return false;
  }
  auto fresh = std::make_shared<CUvoxClient>();
  fresh->SetLogName(logPrefix);
  std::lock_guard lock(metadataMutex);  // the setters take their copy under it
  client = std::move(fresh);
  SetState(STATE_ENCODER_SET);
  return true;
}

bool CStreamer_shoutv2::Prepare(const PrepareParams& params) {
  // A repeated ApplySettings releases the encoder of the previous one; the
  // client stays, it belongs to the encoder selection.
  if (codecContext) CStreamer_mux::Close();
  SetState(STATE_ENCODER_SET);
  if (!Configure(params)) return false;
  // MP3 and AAC go out as the encoder makes them: no muxer.
  codecContext = avcodec_alloc_context3(encoder);
  if (!codecContext) {
    Close();
    SetState(STATE_IDLE);
    return false;
  }
  if (!OpenEncoder() || !AllocInputFrame()) return false;
  SetState(STATE_PREPARED);
  return true;
}

int32_t CStreamer_shoutv2::StreamIdOf(const std::string& mount) {
  if (mount.empty()) return 1;
  // The value is read as a 32-bit unsigned number: one too big for it
  // saturates, as such a parse does there.
  unsigned long long value = std::strtoull(mount.c_str(), nullptr, 0);
  if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  const auto id = static_cast<int32_t>(static_cast<uint32_t>(value));
  return id > 0 ? id : 1;
}

bool CStreamer_shoutv2::Connect(const WrappedTimeout& timeout) {
  SetState(STATE_CONNECTING);
  if (!client) {
    Fail(STATE_FAILED, kNoClient);
    return false;
  }
  const auto id = static_cast<uint32_t>(StreamIdOf(mount));
  if (!client->Configure(host, port, id, user, password, GetEncoderMime(), bitrate, advertisedName, genre,
                         url, isPublic ? 1 : 0, localAddress)) {
    Fail(STATE_FAILED, client->lastError);
    return false;
  }
  // Between the host's calls the loop waits a short slice on the socket, so a
  // server that is slow to answer costs no spinning; an answer ends the wait.
  while (!timeout(1)) {
    if (client->Connect() || client->state != UVOX_CLIENT_CONFIGURED) break;
    client->WaitForProgress(kConnectSliceMs);
  }
  if (client->Connect()) {
    SetState(STATE_CONNECTED);
    return true;
  }
  if (client->state == UVOX_CLIENT_CONFIGURED) {
    // The callback ended the loop; it decides whether this was a time-out.
    if (timeout(0)) Fail(STATE_FAILED, kConnectTimeout);
    return false;
  }
  Fail(STATE_FAILED, client->lastError);
  return false;
}

bool CStreamer_shoutv2::Close() {
  CStreamer_mux::Close();
  std::shared_ptr<CUvoxClient> old;
  {
    std::lock_guard lock(metadataMutex);  // the setters take their copy under it
    old.swap(client);
  }
  if (old) old->Disconnect();
  SetState(STATE_IDLE);
  return true;
}

int CStreamer_shoutv2::SendPacket(AVPacket* packet, int64_t, uint32_t) {
  return SendUvox(packet->data, packet->size);
}

int CStreamer_shoutv2::SendUvox(const uint8_t* bytes, int length) {
  if (!client || !client->Send(bytes, length)) {
    Fail(STATE_FAILED, kSendFailed);
    LOG_DATA(2) << logPrefix << ": " << kSendFailed;
    return -1;
  }
  if (client->GetDroppedChunks() > 0) {
    // A dropped chunk damaged the byte stream the server sees.
    Fail(STATE_FAILED, kOverflow);
    LOG_DATA(2) << logPrefix << ": " << kOverflow;
    return -1;
  }
  WatchQueueFill(*this, static_cast<int>(client->GetQueueFill()));
  return length;
}
