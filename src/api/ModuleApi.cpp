// The exported entry point and the operation table. The operations are thin:
// they turn host data into the module's types, call the stream and hand back
// the answer; no exception reaches the host.
#include <mutex>

#include "api/Settings.h"
#include "api/StreamHandle.h"
#include "core/Metadata.h"
#include "core/NameTables.h"
#include "core/ResamplerBank.h"
#include "core/Streamer.h"
#include "log/Log.h"
#include "platform/Text.h"

namespace {

// A null from the host becomes an empty text, because building a std::string from a null pointer
// is undefined.
std::string TextOf(const char* text) { return text ? std::string(text) : std::string(); }

// Runs `body`, answering `fallback` when it throws (allocation failure and the like).
template <class R, class F>
R Guard(R fallback, F&& body) noexcept {
  try {
    // The answer is converted to R here, so a body that returns bool gives the host exactly 0 or 1
    // when R is uint8_t.
    return body();
  } catch (...) {
    return fallback;
  }
}

// A swallowed exception leaves no trace for the caller, so each body has to leave its outputs
// usable if it stops halfway.
template <class F>
void GuardVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// There is no null check: the operations built on this need a handle that CreateStream answered
// and DestroyStream has not yet taken.
CStreamer& S(StreamHandle* h) { return *h->streamer; }

uint8_t GlobalInit() { return Guard<uint8_t>(0, [] { return CStreamer::StaticInit(); }); }
void GlobalExit() { GuardVoid([] { CStreamer::StaticExit(); }); }
void ApiSetLogCallback(HostLogCallback callback, void* user) {
  GuardVoid([&] { SetLogCallback(callback, user); });
}
// The whole record is cleared and filled, all 304 bytes, so the host must pass a full-size
// StreamSettings and call this before setting its own fields.
void GetDefaultSettings(StreamSettings* settings) {
  if (settings) StreamSettings_SetDefaults(settings);
}

StreamHandle* CreateStream(int kind, const char* name) {
  return Guard<StreamHandle*>(nullptr, [&]() -> StreamHandle* {
    // The unique_ptr frees the half-built handle if Create throws or answers null; release() then
    // passes ownership to the host, which gives it back through DestroyStream.
    auto handle = std::make_unique<StreamHandle>();
    handle->streamer = CStreamer::Create(kind, TextOf(name));
    if (!handle->streamer) return nullptr;
    return handle.release();
  });
}

void DestroyStream(StreamHandle* h) {
  GuardVoid([&] { delete h; });
}

uint8_t SetEncoder(StreamHandle* h, int kind) {
  return Guard<uint8_t>(0, [&] { return S(h).SelectEncoder(static_cast<unsigned>(kind)); });
}
// This relies on the numeric order of StreamState: whatever lies above STATE_IDLE answers 1, the
// failed states included. Renumbering the enum would change the result here and in IsPrepared.
uint8_t HasEncoder(StreamHandle* h) { return S(h).State() > STATE_IDLE; }
uint8_t ApiApplySettings(StreamHandle* h, const StreamSettings* settings) {
  return Guard<uint8_t>(0, [&] { return ApplySettings(S(h), settings); });
}
uint8_t IsPrepared(StreamHandle* h) { return S(h).State() > STATE_ENCODER_SET; }

uint8_t Connect(StreamHandle* h, TimeoutCallback callback, void* user) {
  // The host's callback and its user pointer are combined into one object made for this call. An
  // exception answers 0, the same as a connect that was refused.
  return Guard<uint8_t>(0, [&] { return S(h).Connect(WrappedTimeout(callback, user)); });
}
uint8_t Close(StreamHandle* h) {
  return Guard<uint8_t>(0, [&] { return S(h).Close(); });
}

int PushAudio(StreamHandle* h, const float* interleaved, const float* left, const float* right,
              uint64_t count, int64_t pts, TimeoutCallback callback, void* user) {
  return Guard<int>(-1, [&] {
    return S(h).EncodeAndSend(interleaved, left, right, count, pts, WrappedTimeout(callback, user));
  });
}

uint8_t ApiUpdateMetadata(StreamHandle* h, const char* document) {
  return Guard<uint8_t>(0, [&] { return UpdateMetadata(S(h), document); });
}

void GetCapabilities(StreamHandle* h, CapabilityRecord* record) {
  if (!record) return;
  GuardVoid([&] {
    // Filled as a zeroed local first, so an exception leaves the host's record untouched instead
    // of half written.
    CapabilityRecord work{};
    S(h).GetCapabilities(work);
    *record = work;
  });
}

int GetState(StreamHandle* h) { return S(h).State(); }

const char* GetStatusText(StreamHandle* h) {
  // Status texts may carry outside text (a host name, a server's reply); the host gets UTF-8.
  GuardVoid([&] { h->text = Utf8_Sanitize(S(h).lastError); });
  // The pointer leads into the handle, which keeps the text alive after the call. If the copy
  // above threw, the text stored earlier is answered.
  return h->text.c_str();
}

void SetFailure(StreamHandle* h, const char* text) {
  GuardVoid([&] {
    // Copied before the state changes, since the allocation may throw: moving the finished string
    // cannot, so a failed copy leaves both state and text as they were. A null text empties the
    // status text.
    std::string copy = TextOf(text);
    S(h).state.exchange(STATE_FAILED);
    S(h).lastError = std::move(copy);
  });
}

uint8_t IsStreaming(StreamHandle* h) {
  // Congestion is a condition of a running stream, so STATE_CONGESTED counts as streaming too.
  return S(h).State() == STATE_STREAMING || S(h).State() == STATE_CONGESTED;
}
uint8_t IsCongested(StreamHandle* h) { return S(h).State() == STATE_CONGESTED; }

int Stop(StreamHandle* h) {
  CStreamer& s = S(h);
  // Each exchange succeeds only from the state it names, so a failure set by another thread is not
  // overwritten by STATE_STOPPING. A failed exchange writes the actual state into expected. From
  // STATE_STREAMING (5) the second one succeeds, the third then finds 6 and 6 is returned; from
  // STATE_CONGESTED the third succeeds and 9 is returned; an idle stream stays idle and answers 0.
  int expected = STATE_CONNECTED;
  s.state.compare_exchange_strong(expected, STATE_STOPPING);
  expected = STATE_STREAMING;
  s.state.compare_exchange_strong(expected, STATE_STOPPING);
  expected = STATE_CONGESTED;
  s.state.compare_exchange_strong(expected, STATE_STOPPING);
  return expected;
}

int GetFrameSize(StreamHandle* h) { return S(h).frameSize; }
int GetChannels(StreamHandle* h) { return S(h).channels; }
uint8_t IsPlanarInput(StreamHandle* h) { return S(h).IsPlanarInput(); }

const char* GetSdp(StreamHandle* h) {
  GuardVoid([&] {
    std::string copy;
    {
      // The lock covers just the copy; h->text is set after its release, as it belongs to the
      // thread that drives the stream.
      std::lock_guard lock(S(h).sdpMutex);
      copy = S(h).sdp;
    }
    h->text = std::move(copy);
  });
  return h->text.c_str();
}

int GetMinBitrate(StreamHandle* h, int channels, int rate) { return S(h).GetMinBitrate(channels, rate); }
int GetMaxBitrate(StreamHandle* h, int channels, int rate) { return S(h).GetMaxBitrate(channels, rate); }
int GetBestSampleRate(StreamHandle* h, int channels, int bitrate) {
  // An exception answers 44100, so the host still gets a real rate and not 0.
  return Guard<int>(44100, [&] { return S(h).GetBestSampleRate(channels, bitrate); });
}
int64_t GetSampleRateMask(StreamHandle* h, int channels, int bitrate) {
  return S(h).GetSampleRateMask(channels, bitrate);
}
uint64_t GetEncoderMask(StreamHandle* h) { return S(h).GetEncoderMask(); }
uint64_t GetCapabilityFlags(StreamHandle* h) { return S(h).GetCapabilityFlags(); }
int64_t GetEncoderFlags(StreamHandle* h) { return S(h).GetEncoderFlags(); }

uint8_t UsesSubProtocol(StreamHandle* h) {
  // The stream's own UsesSubProtocol is not asked in this case. SetStationLogo and SetAlbumArt
  // have the same kind of early exit, but answer 1 there.
  if (S(h).HasRootUsesSubProtocol()) return 0;
  return S(h).UsesSubProtocol();
}

uint8_t IsConnected(StreamHandle* h) { return S(h).State() == STATE_CONNECTED; }

int StartStreaming(StreamHandle* h) {
  // Returns the state found before the call: 4 means the switch to streaming took place, while any
  // other value, such as 6 after Stop, means that nothing changed.
  int expected = STATE_CONNECTED;
  S(h).state.compare_exchange_strong(expected, STATE_STREAMING);
  return expected;
}

void SetSubProtocol(StreamHandle* h, int kind) { S(h).subProtocolKind = kind; }
// ApplySettings overwrites this flag with the record's frameMarker, so a value set here lasts only
// if the call comes after it.
void SetFrameMarkerEnabled(StreamHandle* h, uint8_t enabled) { S(h).frameMarkerEnabled = enabled != 0; }
unsigned AddFrameMarker(StreamHandle* h, int64_t time, uint8_t on) {
  return S(h).AddFrameMarker(time, on != 0);
}

ResamplerBank* ApiResamplerCreate(unsigned inputs, const char* name) {
  return Guard<ResamplerBank*>(nullptr, [&] { return ResamplerBank::Create(inputs, TextOf(name)); });
}
void ApiResamplerDestroy(ResamplerBank* bank) {
  // Null is accepted because ApiResamplerCreate answers null on failure.
  if (!bank) return;
  GuardVoid([&] {
    bank->Reset(0);
    delete bank;
  });
}
// Counts RATE_8K (1) to RATE_48K (9) without RATE_AUTO, so a host walks the indexes from 1 up to
// and including this number.
int GetSampleRateCount() { return 9; }
void ApiResamplerInit(ResamplerBank* bank, int frameSize) {
  GuardVoid([&] { bank->Init(frameSize); });
}
void ApiResamplerReset(ResamplerBank* bank, int64_t time) { bank->Reset(time); }
float* ApiResamplerConvert(ResamplerBank* bank, int input, int rate, int count, int64_t time,
                           const float* const* planes) {
  return bank->Convert(input, rate, count, time, planes);
}
// This and the three getters below read the entry of one input and rate index pair and convert
// nothing themselves, so they are called with the same pair as ApiResamplerConvert.
int ApiResamplerGetCount(ResamplerBank* bank, int input, int rate) { return bank->Entry(input, rate).produced; }
float* ApiResamplerGetOutput(ResamplerBank* bank, int input, int rate) {
  return bank->Entry(input, rate).lastOutput;
}
float* ApiResamplerGetBufferA(ResamplerBank* bank, int input, int rate) {
  // A pointer into the bank's own buffer, not a copy: it must not be used once the bank is
  // destroyed.
  return bank->Entry(input, rate).bufferA.data();
}
float* ApiResamplerGetBufferB(ResamplerBank* bank, int input, int rate) {
  return bank->Entry(input, rate).bufferB.data();
}

// The cast turns a negative kind into a very large number, -1 into 4294967295, so the lookup sees
// no negative values. The two name functions below and GetSampleRate do the same.
const char* GetProtocolName(int kind) { return ProtocolName(static_cast<unsigned>(kind)); }
const char* GetEncoderKindName(int kind) { return EncoderKindName(static_cast<unsigned>(kind)); }
const char* GetSampleRateName(int index) { return SampleRateName(static_cast<unsigned>(index)); }
int GetSampleRate(int index) { return SampleRate_FromIndex(static_cast<unsigned>(index)); }
int GetSampleRateIndex(int hz) { return SampleRate_ToIndex(hz); }

// The module's own text is empty; hosts read a copy made once.
const char kModuleText[] = "";
const char* GetModuleText() {
  static std::once_flag once;
  static std::string copy;
  // Hosts may ask from several threads, so the assignment runs once under call_once; the string is
  // not changed afterwards, which keeps the returned pointer valid.
  std::call_once(once, [] { copy = kModuleText; });
  return copy.c_str();
}

void ApiSetLogLevel(int level) { SetLogLevel(level); }

uint8_t SetStationLogo(StreamHandle* h, const char* path) {
  if (S(h).HasRootSetStationLogo()) return 1;
  // A null path arrives as an empty path, not as an error at this level.
  return Guard<uint8_t>(0, [&] { return S(h).SetStationLogo(std::filesystem::path(TextOf(path))); });
}

uint8_t SetAlbumArt(StreamHandle* h, const char* path) {
  if (S(h).HasRootSetAlbumArt()) return 1;
  return Guard<uint8_t>(0, [&] { return S(h).SetAlbumArt(std::filesystem::path(TextOf(path))); });
}

const char* GetServerKey(StreamHandle* h) {
  GuardVoid([&] {
    // The host gets an empty text here, not null, so it can read the result without a check.
    if (S(h).HasRootGetServerKey())
      h->text.clear();
    else
      h->text = S(h).GetServerKey();
  });
  return h->text.c_str();
}

// The entries are matched to ModuleApi by position alone. Neighbours often share a signature, as
// IsStreaming and IsCongested do, so swapping them would still compile and misdirect hosts. A new
// operation has to go into both lists at the same place, before the closing null, and the size
// checks in the header must follow.
const ModuleApi kModuleApi = {
    VENTRIX_API_VERSION,
    GlobalInit,
    GlobalExit,
    ApiSetLogCallback,
    GetDefaultSettings,
    CreateStream,
    DestroyStream,
    SetEncoder,
    HasEncoder,
    ApiApplySettings,
    IsPrepared,
    Connect,
    Close,
    PushAudio,
    ApiUpdateMetadata,
    GetCapabilities,
    GetState,
    GetStatusText,
    SetFailure,
    IsStreaming,
    IsCongested,
    Stop,
    GetFrameSize,
    GetChannels,
    IsPlanarInput,
    GetSdp,
    GetMinBitrate,
    GetMaxBitrate,
    GetBestSampleRate,
    GetSampleRateMask,
    GetEncoderMask,
    GetCapabilityFlags,
    GetEncoderFlags,
    UsesSubProtocol,
    IsConnected,
    StartStreaming,
    SetSubProtocol,
    SetFrameMarkerEnabled,
    AddFrameMarker,
    ApiResamplerCreate,
    ApiResamplerDestroy,
    GetSampleRateCount,
    ApiResamplerInit,
    ApiResamplerReset,
    ApiResamplerConvert,
    ApiResamplerGetCount,
    ApiResamplerGetOutput,
    ApiResamplerGetBufferA,
    ApiResamplerGetBufferB,
    GetProtocolName,
    GetEncoderKindName,
    GetSampleRateName,
    GetSampleRate,
    GetSampleRateIndex,
    GetModuleText,
    ApiSetLogLevel,
    SetStationLogo,
    SetAlbumArt,
    GetServerKey,
    nullptr,
};

}  // namespace

// Answers the address of a constant table and sets nothing up, so repeated calls give the same
// pointer and GlobalInit is still needed.
extern "C" const ModuleApi* TALVEX_Ventrix_Init(void) { return &kModuleApi; }
