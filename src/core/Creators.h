// Registration of every streamer class's creator, and the storage layer's
// start and stop, which GlobalInit runs.
#pragma once

#include <memory>

#include "core/Streamer.h"

// Registers the creators of all streamer classes, in their fixed order.
void RegisterStreamerCreators();

bool StorageStaticInit();
void StorageStaticExit();

// A creator for a class constructed from (protocol kind, stream name).
template <class T>
CStreamer::StreamerCreator CreatorOf() {
  return [](int kind, const std::string& name) -> std::shared_ptr<CStreamer> {
    return std::make_shared<T>(kind, name);
  };
}
