#include "core/Streamer.h"

#include <cstddef>
#include <cstring>
#include <unordered_set>

#include "core/NameTables.h"
#include "log/Log.h"

namespace {

// Created at load in this order; destroyed in reverse order at unload.
struct StreamerGlobals {
  std::mutex codecMutex;
  std::mutex liveMutex;
  std::unordered_set<const CStreamer*> live;
};

StreamerGlobals& Globals() {
  static StreamerGlobals globals;
  return globals;
}

[[maybe_unused]] StreamerGlobals& g_loadTimeGlobals = Globals();

}  // namespace

std::mutex& CodecMutex() { return Globals().codecMutex; }

bool StreamerLogName(const void* owner, std::string& out) {
  if (!owner) return false;
  auto& g = Globals();
  std::lock_guard lock(g.liveMutex);
  auto it = g.live.find(static_cast<const CStreamer*>(owner));
  if (it == g.live.end()) return false;
  out = (*it)->logPrefix;
  return true;
}

CStreamer::CStreamer(int protocolKind, const std::string& streamName)
    : protocolKind(protocolKind),
      protocolName(ProtocolName(static_cast<unsigned>(protocolKind))),
      streamName(streamName),
      logPrefix(streamName + " [" + protocolName + "]") {
  auto& g = Globals();
  std::lock_guard lock(g.liveMutex);
  g.live.insert(this);
}

CStreamer::~CStreamer() {
  {
    auto& g = Globals();
    std::lock_guard lock(g.liveMutex);
    g.live.erase(this);
  }
  CloseEncoder();
}

// Root bodies. The four that the operation table compares are kept out of line
// and distinct so that their addresses tell a class's own body from the root.
int64_t CStreamer::GetSampleRateMask(int channels, int bitrate) {
  if (!selectedRow || !selectedRow->RateMask) return -1;
  return selectedRow->RateMask(channels, bitrate);
}

[[gnu::noinline]] bool CStreamer::UsesSubProtocol() { return false; }
[[gnu::noinline]] bool CStreamer::SetStationLogo(const std::filesystem::path&) { return true; }
[[gnu::noinline]] bool CStreamer::SetAlbumArt(const std::filesystem::path&) { return true; }
[[gnu::noinline]] std::string CStreamer::GetServerKey() { return std::string(); }

void CStreamer::Abort() {}
bool CStreamer::Close() { return CloseEncoder(); }
int CStreamer::GetMaxPayload() { return 0; }

#if defined(__clang__)
// clang has no conversion of a bound pointer to member. Under the Itanium C++
// ABI a pointer to a virtual member holds 1 plus the byte offset of its slot:
// the object's vtable has the body its class uses in that slot, CStreamer's
// own vtable (after the offset to top and the type information) the root body.
extern "C" const void* const CStreamerVtable[] asm("_ZTV9CStreamer");

namespace {

template <class Member>
bool IsRootSlot(const CStreamer* self, Member member) {
  struct Representation {
    ptrdiff_t pointer;
    ptrdiff_t adjustment;
  };
  static_assert(sizeof(Member) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &member, sizeof r);
  const auto slot = static_cast<size_t>(r.pointer - 1) / sizeof(void*);
  const void* const* vtable = *reinterpret_cast<const void* const* const*>(self);
  return vtable[slot] == CStreamerVtable[2 + slot];
}

}  // namespace

#define VENTRIX_USES_ROOT(op) \
  bool CStreamer::HasRoot##op() const { return IsRootSlot(this, &CStreamer::op); }
#else
// GCC resolves a bound pointer to a virtual member to the body the object's
// class uses; a pointer-to-member constant converts to the named body itself.
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#define VENTRIX_USES_ROOT(op)                                                                           \
  bool CStreamer::HasRoot##op() const {                                                                 \
    auto* self = const_cast<CStreamer*>(this);                                                          \
    return reinterpret_cast<void*>(self->*(&CStreamer::op)) == reinterpret_cast<void*>(&CStreamer::op); \
  }
#endif
VENTRIX_USES_ROOT(UsesSubProtocol)
VENTRIX_USES_ROOT(SetStationLogo)
VENTRIX_USES_ROOT(SetAlbumArt)
VENTRIX_USES_ROOT(GetServerKey)
#undef VENTRIX_USES_ROOT

void CStreamer::SetTimeoutCallback(const WrappedTimeout& timeout) {
  std::lock_guard lock(callbackMutex);
  storedTimeout = timeout;
}

void CStreamer::ResetTimeoutCallback() {
  std::lock_guard lock(callbackMutex);
  storedTimeout.reset();
}

bool CStreamer::CheckTimeout() {
  std::lock_guard lock(callbackMutex);
  if (!storedTimeout) return false;
  return (*storedTimeout)(0);
}
