/* Public interface of the streaming encoder module.
 *
 * A host loads the module, calls TALVEX_Ventrix_Init once to get the operation
 * table and drives every stream through it. All texts are UTF-8; texts handed
 * back stay owned by the module. Records are little-endian with natural
 * alignment (64-bit hosts).
 *
 * Calling order for one stream: GlobalInit once for the process (true before the
 * first CreateStream), CreateStream, SetEncoder, ApplySettings, Connect,
 * StartStreaming, PushAudio repeatedly, Stop, Close, DestroyStream; GlobalExit
 * once at the end.
 *
 * Threads. The module starts no thread of its own for a stream: each call runs on
 * the thread that makes it, and the operations take no lock unless said here.
 * - Any thread, at any time, also while another thread pushes audio: the state
 *   predicates (GetState, HasEncoder, IsPrepared, IsConnected, IsStreaming,
 *   IsCongested), Stop and StartStreaming, which only read or swap the stream's
 *   atomic state; the name tables and GetSampleRateCount.
 * - Beside PushAudio, from another thread: UpdateMetadata, SetStationLogo and
 *   SetAlbumArt. The audio path never waits for them; an Icecast or Shoutcast v1
 *   title is a request to the server that blocks the calling thread for as long
 *   as the request's own time-out allows, so a host sends titles from a thread
 *   other than the one that paces the audio.
 * - The thread that drives the stream (the one that calls SetEncoder to Close):
 *   everything else, in particular Close, DestroyStream, GetStatusText and
 *   SetFailure (the status text has no lock). GetStatusText, GetSdp and
 *   GetServerKey answer texts in one buffer of the handle, valid until the next of
 *   these three calls on it or DestroyStream; GetSdp copies the session
 *   description under a lock of its own.
 * - The HostLogCallback may be called from several threads at once.
 */
#ifndef VENTRIX_H
#define VENTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the binary contract between a host and the module: integer codes, one settings record with
   fixed offsets, and a table of C function pointers. The host gets the table from the one exported
   function, and GlobalInit comes before the first stream. CreateStream then yields an opaque
   handle that the stream operations take as first argument until DestroyStream. Enum values cross
   the boundary as plain int, and resampler banks have handles of their own. The assertions at the
   end stop the build when a record changes size or a checked field moves. */
#define VENTRIX_API_VERSION 3

/* GetState returns these as int. The numbers are not a scale of progress: the two failure states
   and STATE_CONGESTED come after STATE_STOPPING, so a test such as state >= STATE_CONNECTED would
   also accept 7 and 8. Compare with single values instead. */
typedef enum StreamState {
  STATE_IDLE = 0,
  STATE_ENCODER_SET = 1,
  STATE_PREPARED = 2,
  STATE_CONNECTING = 3,
  STATE_CONNECTED = 4,
  STATE_STREAMING = 5,
  STATE_STOPPING = 6,
  STATE_PREPARE_FAILED = 7,
  STATE_FAILED = 8,
  STATE_CONGESTED = 9
} StreamState;

/* The number goes to CreateStream, which can answer null for a valid kind; the benchmark's probe
   mode reads that as a kind this build does not have. Existing numbers must stay, since hosts pass
   them as plain int. */
typedef enum ProtocolKind {
  PROTOCOL_NONE = 0,
  PROTOCOL_ICECAST2X = 1,
  PROTOCOL_ICECAST20 = 2,
  PROTOCOL_SHOUTCAST = 3,
  PROTOCOL_SHOUTCAST_V1 = 4,
  PROTOCOL_RTP = 5,
  PROTOCOL_RTP_MPEGTS = 6,
  PROTOCOL_UDP = 7,
  PROTOCOL_UDP_MPEGTS = 8,
  PROTOCOL_SRT = 9,
  PROTOCOL_SRT_MPEGTS = 10,
  PROTOCOL_HLS_FILE = 11,
  PROTOCOL_HLS_SFTP = 12,
  PROTOCOL_HLS_FTP = 13,
  PROTOCOL_HLS_SYNC = 14,
  PROTOCOL_RTSP = 15,
  PROTOCOL_RTMP = 16,
  PROTOCOL_RTMPT = 17,
  PROTOCOL_RTMPE = 18,
  PROTOCOL_RTMPTE = 19,
  PROTOCOL_RTMPS = 20,
  PROTOCOL_RTMPTS = 21,
  PROTOCOL_ISM = 22,
  PROTOCOL_WAVEFILE = 23
} ProtocolKind;

/* Zero is a real encoder, so a zeroed variable does not mean "none chosen". The order matters too:
   the encode benchmark tests for the AAC family with the range ENCODER_AAC to ENCODER_HEAACV2, so
   a kind put between them would be taken for AAC. */
typedef enum EncoderKind {
  ENCODER_MP3 = 0,
  ENCODER_AAC = 1,
  ENCODER_HEAAC = 2,
  ENCODER_HEAACV2 = 3,
  ENCODER_OPUS = 4,
  ENCODER_VORBIS = 5,
  ENCODER_FLAC = 6,
  ENCODER_MP2 = 7,
  ENCODER_S16BE = 8,
  ENCODER_S16LE = 9,
  ENCODER_S24BE = 10,
  ENCODER_S24LE = 11,
  ENCODER_S32BE = 12,
  ENCODER_S32LE = 13,
  ENCODER_F32BE = 14,
  ENCODER_F32LE = 15,
  ENCODER_SMPTE302M = 16
} EncoderKind;

/* An index, not a rate in Hz: 48000 Hz is 9. GetSampleRate and GetSampleRateIndex translate
   between the two forms. */
typedef enum SampleRateIndex {
  RATE_AUTO = 0,
  RATE_8K = 1,
  RATE_11K025 = 2,
  RATE_12K = 3,
  RATE_16K = 4,
  RATE_22K050 = 5,
  RATE_24K = 6,
  RATE_32K = 7,
  RATE_44K1 = 8,
  RATE_48K = 9
} SampleRateIndex;

/* Modes, not channel counts: mono is 0, and both 1 and 2 describe two channels. */
typedef enum ChannelMode { CHANNELS_MONO = 0, CHANNELS_STEREO = 1, CHANNELS_JOINT = 2 } ChannelMode;

/* There is no "off" value here, as 0 already names a kind. The value for no protection is
   FEC_LEVEL_NONE in the level enum. */
typedef enum FecKind { FEC_KIND_PARITY = 0, FEC_KIND_ULP = 1, FEC_KIND_PROMPEG = 2 } FecKind;

/* Codes, not percentages: FEC_LEVEL_50 is 6, so a percentage must be mapped before it is stored in
   fecLevel. */
typedef enum FecLevel {
  FEC_LEVEL_NONE = 0,
  FEC_LEVEL_5 = 1,
  FEC_LEVEL_10 = 2,
  FEC_LEVEL_20 = 3,
  FEC_LEVEL_25 = 4,
  FEC_LEVEL_33 = 5,
  FEC_LEVEL_50 = 6,
  FEC_LEVEL_100REC3 = 7,
  FEC_LEVEL_100REC4 = 8,
  FEC_LEVEL_1D = 9,
  FEC_LEVEL_2D = 10
} FecLevel;

/* Level of a log line; DataLogger lines (audio path, media library) carry 256 on top. */
#define VENTRIX_LOG_DATA_FLAG 256

/* Called on whichever thread logs, possibly several at once (the module takes no
 * lock for it): a host that collects the lines guards them itself. */
typedef void (*HostLogCallback)(void* user, int level, const char* text);
/* Answers non-zero (in its lowest byte) when the host's time limit has passed and
 * the waiting call is to give up. Connect and PushAudio keep it only while they run.
 * polling = 1: the module is in a polling loop (the Icecast, Shoutcast v1 and
 * Shoutcast v2 connects) and calls again soon; the Icecast and Shoutcast v1 loops
 * do not wait by themselves, so the callback should wait a little there (a few
 * milliseconds) before it answers.
 * polling = 0: a single question (the media library's interrupt check, the last
 * question after a loop); answer at once. */
typedef int (*TimeoutCallback)(void* user, int polling);

/* Opaque to the host: it comes from CreateStream and is given back through DestroyStream. */
typedef struct StreamHandle StreamHandle;
typedef struct ResamplerBank ResamplerBank;

/* Passed by pointer across the module boundary, so both sides must agree on each offset. The pad
   fields spell out the gaps that natural alignment would leave anyway. A new field belongs at the
   end, guarded by size as agent is; inserting one earlier would shift what existing hosts have
   written. */
typedef struct StreamSettings {
  /* Lets the reader tell how much of the record exists. A record that ends after parameters is 296
     bytes long, and with that size agent is not read. */
  uint32_t size; /* 304 */
  int32_t reserved4;
  const char* host;
  int32_t port;
  /* port ends at byte 20 and the next pointer needs a multiple of 8, so these four bytes bring
     mount to 24. */
  int32_t pad20;
  const char* mount;
  const char* user;
  const char* password;
  const char* localAddress;
  /* Reserved fields still hold their place: without this one bitrate would move from 60 to 56. */
  int32_t reserved56;
  int32_t bitrate; /* bit/s */
  /* Takes a SampleRateIndex value, not Hz. */
  int32_t sampleRateIndex;
  int32_t channelMode;
  uint8_t highQuality;
  uint8_t bitReservoir;
  /* The two flag bytes end at 74; two more bring the 4-byte cutoff to 76. */
  uint8_t pad74[2];
  int32_t cutoff;
  uint8_t reserved80;
  uint8_t pad81[7];
  const char* name;
  const char* description;
  const char* genre;
  const char* url;
  uint8_t isPublic;
  uint8_t pad121[7];
  /* The double needs 8-byte alignment, hence the seven bytes before it: 121 + 7 = 128. */
  double segmentDuration; /* seconds */
  /* From here eight 32-bit fields run without a gap, 136 + 8 * 4 = 168, where pesDataAlign starts. */
  int32_t listSize;
  int32_t rtpPayloadType;
  int32_t payloadSize;
  int32_t ttl;
  int32_t fecKind;
  int32_t fecLevel;
  int32_t fecRows;
  int32_t fecColumns;
  uint8_t pesDataAlign;
  uint8_t pad169[7];
  double patPeriod;
  double sdtPeriod;
  /* Milliseconds, unlike segmentDuration, which is in seconds. */
  uint32_t pcrPeriod; /* ms */
  uint32_t muxRate;
  double maxDelay;
  const char* serviceType;
  const char* sftpKeyText;
  const char* sftpKeyFile;
  const char* sftpServerKey;
  uint8_t tlsVerify;
  uint8_t pad241[7];
  const char* caFile;
  const char* caDirectory;
  int32_t reserved264;
  int32_t pad268;
  const char* reserved272;
  uint8_t frameMarker;
  uint8_t pad281[7];
  const char* parameters; /* key=value;key=value */
  const char* agent;      /* read only when size >= 304 */
} StreamSettings;

/* 27 flags, each 0 or 1, telling the host which settings a stream uses. */
typedef struct CapabilityRecord {
  /* Bytes only, so the record has no padding and is exactly 27 bytes long. */
  uint8_t flags[27];
} CapabilityRecord;

/* The operation table. Slot numbers of the comments count from 1 after the version word. */
typedef struct ModuleApi {
  /* A full 64-bit word, so slot n lies at byte n * 8: PushAudio, slot 13, is at 104. A host can
     compare it with its own VENTRIX_API_VERSION before it calls through a slot. */
  uint64_t version; /* VENTRIX_API_VERSION */
  /* Zero means failure. The benchmark's probe creates no stream unless this succeeded. */
  uint8_t (*GlobalInit)(void);
  void (*GlobalExit)(void);
  void (*SetLogCallback)(HostLogCallback callback, void* user);
  void (*GetDefaultSettings)(StreamSettings* settings);
  /* Check for null before using the handle; the probe destroys only a handle it really got. */
  StreamHandle* (*CreateStream)(int protocolKind, const char* name); /* 5 */
  void (*DestroyStream)(StreamHandle* h);
  uint8_t (*SetEncoder)(StreamHandle* h, int encoderKind);
  uint8_t (*HasEncoder)(StreamHandle* h);
  uint8_t (*ApplySettings)(StreamHandle* h, const StreamSettings* settings);
  uint8_t (*IsPrepared)(StreamHandle* h); /* 10 */
  /* A null callback never reports a time-out: Connect then has no bound of its own
   * (a server that never answers holds it for as long as the system's own waits). */
  uint8_t (*Connect)(StreamHandle* h, TimeoutCallback callback, void* user);
  uint8_t (*Close)(StreamHandle* h);
  /* count samples per channel as two float planes, left and right, both required
   * whatever the stream's channels (the module converts the pair to them); pts in
   * samples at the stream's rate. The
   * interleaved argument is not read (null is fine): it is kept for hosts that pass
   * their interleaved buffer too. Answers 0, or -1 with the state STATE_FAILED and
   * the reason in GetStatusText. */
  int (*PushAudio)(StreamHandle* h, const float* interleaved, const float* left, const float* right,
                   uint64_t count, int64_t pts, TimeoutCallback callback, void* user);
  uint8_t (*UpdateMetadata)(StreamHandle* h, const char* document);
  void (*GetCapabilities)(StreamHandle* h, CapabilityRecord* record); /* 15 */
  int (*GetState)(StreamHandle* h);
  /* The module owns the text, so the host must not free it. */
  const char* (*GetStatusText)(StreamHandle* h);
  void (*SetFailure)(StreamHandle* h, const char* text);
  uint8_t (*IsStreaming)(StreamHandle* h);
  uint8_t (*IsCongested)(StreamHandle* h); /* 20 */
  int (*Stop)(StreamHandle* h);
  int (*GetFrameSize)(StreamHandle* h);
  int (*GetChannels)(StreamHandle* h);
  uint8_t (*IsPlanarInput)(StreamHandle* h);
  const char* (*GetSdp)(StreamHandle* h); /* 25 */
  int (*GetMinBitrate)(StreamHandle* h, int channels, int sampleRate);
  int (*GetMaxBitrate)(StreamHandle* h, int channels, int sampleRate);
  int (*GetBestSampleRate)(StreamHandle* h, int channels, int bitrate);
  int64_t (*GetSampleRateMask)(StreamHandle* h, int channels, int bitrate);
  uint64_t (*GetEncoderMask)(StreamHandle* h); /* 30 */
  uint64_t (*GetCapabilityFlags)(StreamHandle* h);
  int64_t (*GetEncoderFlags)(StreamHandle* h);
  uint8_t (*UsesSubProtocol)(StreamHandle* h);
  uint8_t (*IsConnected)(StreamHandle* h);
  int (*StartStreaming)(StreamHandle* h); /* 35 */
  void (*SetSubProtocol)(StreamHandle* h, int protocolKind);
  void (*SetFrameMarkerEnabled)(StreamHandle* h, uint8_t enabled);
  unsigned (*AddFrameMarker)(StreamHandle* h, int64_t time, uint8_t on);
  /* Banks do not depend on a stream handle. Results are addressed by input and SampleRateIndex
     together, so one bank can serve several inputs and rates. */
  ResamplerBank* (*ResamplerCreate)(unsigned inputs, const char* name);
  void (*ResamplerDestroy)(ResamplerBank* bank); /* 40 */
  int (*GetSampleRateCount)(void);
  void (*ResamplerInit)(ResamplerBank* bank, int frameSize);
  void (*ResamplerReset)(ResamplerBank* bank, int64_t time);
  float* (*ResamplerConvert)(ResamplerBank* bank, int input, int rateIndex, int count, int64_t time,
                             const float* const* planes);
  int (*ResamplerGetCount)(ResamplerBank* bank, int input, int rateIndex); /* 45 */
  float* (*ResamplerGetOutput)(ResamplerBank* bank, int input, int rateIndex);
  float* (*ResamplerGetBufferA)(ResamplerBank* bank, int input, int rateIndex);
  float* (*ResamplerGetBufferB)(ResamplerBank* bank, int input, int rateIndex);
  const char* (*GetProtocolName)(int protocolKind);
  const char* (*GetEncoderKindName)(int encoderKind); /* 50 */
  const char* (*GetSampleRateName)(int rateIndex);
  int (*GetSampleRate)(int rateIndex);
  int (*GetSampleRateIndex)(int hz);
  const char* (*GetModuleText)(void);
  void (*SetLogLevel)(int level); /* 55 */
  uint8_t (*SetStationLogo)(StreamHandle* h, const char* path);
  uint8_t (*SetAlbumArt)(StreamHandle* h, const char* path);
  const char* (*GetServerKey)(StreamHandle* h);
  /* Closes the table at byte 472, so code that walks the slots can stop at the null. */
  void* end; /* always null */
} ModuleApi;

/* The type to cast the looked-up symbol to when the module is loaded at run time. */
typedef const ModuleApi* (*TALVEX_Ventrix_Init_Fn)(void);

#if defined(__GNUC__)
/* Keeps the symbol exported even when the module is built with hidden visibility by default;
   extern "C" keeps its name unmangled for the lookup. */
__attribute__((visibility("default")))
#endif
const ModuleApi* TALVEX_Ventrix_Init(void);

#ifdef __cplusplus
}

/* A field of the wrong width or in the wrong place fails here at compile time instead of garbling
   settings at run time. Change these numbers only together with the contract itself. */
static_assert(sizeof(StreamSettings) == 304, "StreamSettings is 304 bytes");
static_assert(offsetof(StreamSettings, host) == 8);
static_assert(offsetof(StreamSettings, port) == 16);
static_assert(offsetof(StreamSettings, mount) == 24);
static_assert(offsetof(StreamSettings, user) == 32);
static_assert(offsetof(StreamSettings, password) == 40);
static_assert(offsetof(StreamSettings, localAddress) == 48);
static_assert(offsetof(StreamSettings, reserved56) == 56);
static_assert(offsetof(StreamSettings, bitrate) == 60);
static_assert(offsetof(StreamSettings, sampleRateIndex) == 64);
static_assert(offsetof(StreamSettings, channelMode) == 68);
static_assert(offsetof(StreamSettings, highQuality) == 72);
static_assert(offsetof(StreamSettings, bitReservoir) == 73);
static_assert(offsetof(StreamSettings, cutoff) == 76);
static_assert(offsetof(StreamSettings, reserved80) == 80);
static_assert(offsetof(StreamSettings, name) == 88);
static_assert(offsetof(StreamSettings, description) == 96);
static_assert(offsetof(StreamSettings, genre) == 104);
static_assert(offsetof(StreamSettings, url) == 112);
static_assert(offsetof(StreamSettings, isPublic) == 120);
static_assert(offsetof(StreamSettings, segmentDuration) == 128);
static_assert(offsetof(StreamSettings, listSize) == 136);
static_assert(offsetof(StreamSettings, rtpPayloadType) == 140);
static_assert(offsetof(StreamSettings, payloadSize) == 144);
static_assert(offsetof(StreamSettings, ttl) == 148);
static_assert(offsetof(StreamSettings, fecKind) == 152);
static_assert(offsetof(StreamSettings, fecLevel) == 156);
static_assert(offsetof(StreamSettings, fecRows) == 160);
static_assert(offsetof(StreamSettings, fecColumns) == 164);
static_assert(offsetof(StreamSettings, pesDataAlign) == 168);
static_assert(offsetof(StreamSettings, patPeriod) == 176);
static_assert(offsetof(StreamSettings, sdtPeriod) == 184);
static_assert(offsetof(StreamSettings, pcrPeriod) == 192);
static_assert(offsetof(StreamSettings, muxRate) == 196);
static_assert(offsetof(StreamSettings, maxDelay) == 200);
static_assert(offsetof(StreamSettings, serviceType) == 208);
static_assert(offsetof(StreamSettings, sftpKeyText) == 216);
static_assert(offsetof(StreamSettings, sftpKeyFile) == 224);
static_assert(offsetof(StreamSettings, sftpServerKey) == 232);
static_assert(offsetof(StreamSettings, tlsVerify) == 240);
static_assert(offsetof(StreamSettings, caFile) == 248);
static_assert(offsetof(StreamSettings, caDirectory) == 256);
static_assert(offsetof(StreamSettings, reserved264) == 264);
static_assert(offsetof(StreamSettings, reserved272) == 272);
static_assert(offsetof(StreamSettings, frameMarker) == 280);
static_assert(offsetof(StreamSettings, parameters) == 288);
static_assert(offsetof(StreamSettings, agent) == 296);
static_assert(sizeof(CapabilityRecord) == 27, "CapabilityRecord is 27 bytes");
static_assert(offsetof(ModuleApi, GlobalInit) == 8, "slot 1 follows the version word");
/* 58 * 8 = 464 catches a slot added or dropped before this one. Two swapped slots would still
   pass, so their order has to be kept by hand. */
static_assert(offsetof(ModuleApi, GetServerKey) == 58 * 8, "58 slots");
static_assert(sizeof(ModuleApi) == 60 * 8, "version, 58 slots, null word");
#else
/* C builds check the total sizes and the last settings field; the field-by-field checks run in C++
   builds. */
_Static_assert(sizeof(StreamSettings) == 304, "StreamSettings is 304 bytes");
_Static_assert(offsetof(StreamSettings, agent) == 296, "agent at 296");
_Static_assert(sizeof(CapabilityRecord) == 27, "CapabilityRecord is 27 bytes");
_Static_assert(sizeof(ModuleApi) == 60 * 8, "version, 58 slots, null word");
#endif

#endif
