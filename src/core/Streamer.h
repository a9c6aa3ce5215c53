// CStreamer: the root of every streamer class. It holds what all protocols
// share: identity, state, settings, the encoder and the partial input of the
// audio path, and the host's time-out callback while an operation waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/AvHandles.h"
#include "core/EncoderKindTable.h"
#include "core/TimeoutCallback.h"
#include "ventrix.h"

namespace pugi {
class xml_document;
}

// A growable array of floats that owns its storage.
class FloatArray {
 public:
  FloatArray() = default;
  FloatArray(const FloatArray&) = delete;
  FloatArray& operator=(const FloatArray&) = delete;
  ~FloatArray();

  // Appends `count` floats; -1 appends those before the first 0.0. On a failed
  // growth nothing is appended.
  void Append(const float* source, int count);
  void Clear() { count = 0; }

  float* items = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  bool growable = true;
};

struct FrameMarker {
  int64_t time = 0;  // encoder time base
  bool on = false;
};

struct FrameMarkerRing {
  static constexpr uint32_t kSize = 16;
  FrameMarker entries[kSize];
  uint32_t start = 0;
  uint32_t count = 0;
  bool current = false;
  int64_t lastSeen = AV_NOPTS_VALUE;
};

// The values that ApplySettings hands to a class's Prepare.
struct PrepareParams {
  int sampleRate = 0;
  int bitrate = 0;
  int channels = 2;
  int highQuality = 0;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string mount;
  std::string name;
  std::string description;
  std::string genre;
  std::string url;
  int isPublic = 0;
};

// Capability word bits (what a class tells the host it uses).
enum CapabilityBits : uint64_t {
  CAP_MOUNT = 0x1,
  CAP_USER = 0x2,
  CAP_PASSWORD = 0x4,
  // Read by the host alone; named by the byte of its capability record they fill.
  CAP_RECORD9 = 0x8,
  CAP_RECORD11 = 0x10,
  CAP_RECORD10 = 0x20,
  CAP_RECORD13 = 0x40,
  CAP_RECORD12 = 0x80,
  CAP_HOST = 0x100,
  CAP_PORT = 0x200,
  CAP_SDP = 0x400,
  CAP_LOCAL_ADDRESS = 0x800,
  CAP_COMPLETE = 0x1000,
  CAP_SEGMENTS = 0x2000,  // HLS segment duration and list size
  CAP_SFTP_KEY = 0x4000,
  CAP_PAYLOAD_TYPE = 0x8000,
  CAP_PAYLOAD_SIZE = 0x10000,
  CAP_TTL = 0x20000,
  CAP_FEC = 0x40000,          // FEC kind and level
  CAP_FEC_MATRIX = 0x100000,  // FEC rows and columns
  CAP_LOSSLESS = 0x1000000,
  CAP_MPEGTS = 0x2000000,  // MPEG-TS options
};

// What the server classes of the stream-info kinds have in common.
constexpr uint64_t kServerCapabilities = CAP_MOUNT | CAP_USER | CAP_PASSWORD | CAP_RECORD9 | CAP_RECORD10 |
                                         CAP_RECORD11 | CAP_RECORD12 | CAP_RECORD13 | CAP_HOST | CAP_PORT |
                                         CAP_LOCAL_ADDRESS | CAP_COMPLETE;

class CStreamer {
 public:
  CStreamer(int protocolKind, const std::string& streamName);
  CStreamer(const CStreamer&) = delete;
  CStreamer& operator=(const CStreamer&) = delete;
  virtual ~CStreamer();

  // Virtual operations, in slot order.
  virtual uint64_t GetCapabilityFlags() = 0;
  virtual uint64_t GetEncoderMask() = 0;
  virtual uint16_t GetDefaultPort() = 0;
  virtual int64_t GetSampleRateMask(int channels, int bitrate);
  virtual bool UsesSubProtocol();
  virtual bool SelectEncoder(unsigned kind);
  virtual bool Prepare(const PrepareParams& params) = 0;
  virtual bool Connect(const WrappedTimeout& timeout) = 0;
  virtual int EncodeAndSend(const float* interleaved, const float* left, const float* right, uint64_t count,
                            int64_t pts, const WrappedTimeout& timeout);
  virtual bool SetMetadata(const pugi::xml_document* document) = 0;
  virtual bool SetStationLogo(const std::filesystem::path& path);
  virtual bool SetAlbumArt(const std::filesystem::path& path);
  virtual void Abort();
  virtual bool Close();
  virtual void GetCapabilities(CapabilityRecord& record);
  virtual std::string GetServerKey();
  virtual int GetMaxPayload();
  virtual int SendPacket(AVPacket* packet, int64_t pts, uint32_t duration) = 0;
  // SendPacket's answer when the output did not take the packet.
  static constexpr int kSendError = -5;
  // The status of a connect that the host's callback ended.
  static constexpr const char* kConnectTimeout = "connect time-out";

  // A failed send: `text` becomes the status unless the stream failed with a
  // reason of its own already (the first failure's text is what the host sees).
  void FailSend(const std::string& text);
  // The status of a failed send: the words hosts know, then the reason when
  // one is known ("Failed to send data: Broken pipe").
  static std::string SendFailureText(const std::string& reason);

  // Whether the class keeps the root body of these operations; the operation
  // table answers for the root body without calling it.
  bool HasRootUsesSubProtocol() const;
  bool HasRootSetStationLogo() const;
  bool HasRootSetAlbumArt() const;
  bool HasRootGetServerKey() const;

  // Encoder selection and opening.
  bool Configure(const PrepareParams& params);
  bool OpenEncoder();
  bool AllocInputFrame();
  bool CloseEncoder();

  // Frame markers.
  unsigned AddFrameMarker(int64_t time, bool on);
  void ApplyFrameMarker(AVPacket* packet);
  // The stream's timeline moved by `samples` against the host's: the pending
  // markers, placed on the host's, move with it.
  void ShiftFrameMarkers(int64_t samples);
  void ResetFrameMarkers();

  // Queries.
  int64_t GetEncoderFlags();
  std::string GetEncoderMime() const;
  int GetMinBitrate(int channels, int sampleRate) const;
  int GetMaxBitrate(int channels, int sampleRate) const;
  bool IsPlanarInput() const;
  int GetBestSampleRate(int channels, int bitrate);

  // Parameters.
  void SetParams(const std::string& text);
  std::string GetParam(const std::string& key, const std::string& defaultValue) const;
  int GetParamInt(const std::string& key, int defaultValue) const;

  static std::string GetCompactSong(const pugi::xml_document* document);

  // The host's time-out callback while an operation waits.
  void SetTimeoutCallback(const WrappedTimeout& timeout);
  void ResetTimeoutCallback();
  bool CheckTimeout();

  // Registry and global start-up.
  using StreamerCreator = std::function<std::shared_ptr<CStreamer>(int, const std::string&)>;
  static bool StaticInit();
  static void StaticExit();
  static bool RegisterCreator(const StreamerCreator& creator, const std::vector<int>& kinds);
  static std::shared_ptr<CStreamer> Create(int protocolKind, const std::string& name);

  // State helpers.
  int State() const { return state.load(); }
  void SetState(int s) { state.store(s); }
  bool MoveState(int from, int to) { return state.compare_exchange_strong(from, to); }
  // Stores the failure text and moves to `newState`.
  void Fail(int newState, const std::string& text) {
    state.store(newState);
    lastError = text;
  }
  // The protocol kind that decides per-kind rules (the sub-protocol for hls_sync).
  int EffectiveProtocolKind() { return UsesSubProtocol() ? subProtocolKind : protocolKind; }

  // Members, in declaration order.
  std::optional<WrappedTimeout> storedTimeout;
  std::atomic<int> state{STATE_IDLE};
  int protocolKind;
  int subProtocolKind = PROTOCOL_ICECAST2X;
  int encoderKind = ENCODER_MP3;
  std::string protocolName;
  std::string streamName;
  std::string logPrefix;
  std::string lastError;
  int sampleRate = 0;
  int bitrate = 0;
  uint16_t port = 0;
  uint16_t portGiven = 0;
  std::string host, user, password, mount, advertisedName, description, genre, url;
  uint8_t rtpPayloadType = 0;
  std::string localAddress;
  bool isPublic = false;
  int inputChannels = 2;
  int channels = 2;
  int requestedChannels = 2;
  int highQuality = 0;
  int segmentDurationMs = 0;
  int playlistLength = 0;
  std::string sftpKeyText, sftpKeyFile;
  std::string agentTitle = "TALVEX Relay.WQ";
  std::string sftpServerKey;
  bool jointStereo = false;
  uint16_t payloadSize = 0;
  uint8_t ttl = 0;
  uint8_t fecRows = 4, fecColumns = 4;
  std::string serviceType;
  bool pesDataAlign = true;
  float patPeriod = 0.5f, sdtPeriod = 1.0f;
  int pcrPeriod = 10;
  int muxRate = 0;
  float maxDelay = 2.0f;
  std::string paramText;
  std::map<std::string, std::string> params;
  int fecKind = FEC_KIND_ULP;
  int fecLevel = FEC_LEVEL_NONE;
  std::mutex sdpMutex;
  std::string sdp;
  bool bitReservoir = true;
  int cutoff = 0;
  const AVCodec* encoder = nullptr;
  AvDict encoderOptions;
  CodecContextHandle codecContext;  // freed under the codec mutex
  bool frameMarkerEnabled = false;
  bool frameMarkerApplies = false;
  FrameMarkerRing markers;
  AvFramePtr inputFrame;
  int frameSize = 48;
  SwrPtr converter;
  AvPacketPtr packet;  // reused for every encoded packet of the stream
  int pendingCount = 0;
  FloatArray leftPlane, rightPlane;
  std::mutex metadataMutex;
  std::mutex pendingMutex;
  AvDict pendingMetadata;
  int pendingEvents = 0;
  int64_t storedPts = 0;
  int64_t lastPacketTime = 0;
  // The stream's timeline is the host's time stamps less ptsOffset, which
  // grows where the host's time stamps jump (EncodeAndSend); nextPts is where
  // the next frame continues it, once timelineStarted.
  int64_t ptsOffset = 0;
  int64_t nextPts = 0;
  bool timelineStarted = false;
  // Samples; a forward jump beyond it continues the timeline instead (0: any jump is kept).
  int64_t ptsJumpLimit = 0;
  std::mutex callbackMutex;
  const EncoderKindEntry* selectedRow = nullptr;
  bool tlsVerify = true;
  std::string caDirectory, caFile;

 private:
  // The steps of EncodeAndSend: keeping samples for the next frame, encoding
  // one frame (answers the samples it took, or -1) and handing the packets the
  // encoder has ready to SendPacket.
  class CallTimeout;
  void KeepPending(const float* left, const float* right, uint64_t count, int64_t pts);
  void DropPending();
  int EncodeFrame(const float* left, const float* right, int count, int64_t pts);
  int SendEncodedPackets(int64_t& position, CallTimeout& callTimeout);
  int FailAudioPath(const char* logText, const std::string& text);
  int FailAudioPathWithCode(const char* logText, int code);
};

// Process-wide objects, created at load and destroyed at unload.
std::mutex& CodecMutex();

// Copies the log prefix of a live streamer; false when `owner` is not one.
bool StreamerLogName(const void* owner, std::string& out);
