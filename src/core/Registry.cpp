/*
 * Maps protocol kinds to the functions that build their streamers, and starts and stops the
 * process-wide services. StaticInit brings up storage, then the network, then libshout before it
 * registers creators; Create looks a kind up in the same map.
 */
#include <unordered_map>

#include "core/Creators.h"
#include "core/NameTables.h"
#include "core/StartupSteps.h"
#include "core/Streamer.h"
#include "log/Log.h"

extern "C" {
#include <libavutil/log.h>
#include <shout/shout.h>
}

namespace {

// A function-local static is built on first use, so a registration made during another file's
// static initialisation finds the map ready.
std::unordered_map<int, CStreamer::StreamerCreator>& Registry() {
  static std::unordered_map<int, CStreamer::StreamerCreator> registry;
  return registry;
}

[[maybe_unused]] auto& g_loadTimeRegistry = Registry();

}  // namespace

StartupSteps& CurrentStartupSteps() {
  static StartupSteps steps{StorageStaticInit, StorageStaticExit, [] { return avformat_network_init(); },
                            [] { avformat_network_deinit(); }};
  return steps;
}

bool CStreamer::StaticInit() {
  av_log_set_callback(MediaLogCallback);
  StartupSteps& steps = CurrentStartupSteps();
  if (!steps.storageInit()) {
    LOG_MAIN(2) << "CStoreprotocol::StaticInit failed";
    return false;
  }
  // Zero means success here, unlike the boolean storage step; a failure ends storage again before
  // returning.
  if (int code = steps.networkInit(); code != 0) {
    LOG_MAIN(2) << "avformat_network_init failed: " << code;
    steps.storageExit();
    return false;
  }
  shout_init();
  RegisterStreamerCreators();
  return true;
}

void CStreamer::StaticExit() {
  StartupSteps& steps = CurrentStartupSteps();
  // Storage, started first, is ended last.
  steps.networkExit();
  shout_shutdown();
  steps.storageExit();
}

bool CStreamer::RegisterCreator(const StreamerCreator& creator, const std::vector<int>& kinds) {
  // A kind registered twice keeps the later creator.
  for (int kind : kinds) Registry()[kind] = creator;
  return true;
}

std::shared_ptr<CStreamer> CStreamer::Create(int protocolKind, const std::string& name) {
  auto& registry = Registry();
  auto it = registry.find(protocolKind);
  // The creator receives the kind because one function may be registered for several.
  if (it != registry.end()) return it->second(protocolKind, name);
  if (LogEnabled(MainLogger, 3)) {
    LOG_MAIN(3) << name << ": Can not create streamer for " << ProtocolName(static_cast<unsigned>(protocolKind));
    LOG_MAIN(3) << "Know protocols are :";
    for (const auto& entry : registry) LOG_MAIN(3) << "  " << ProtocolName(static_cast<unsigned>(entry.first));
  }
  return nullptr;
}
