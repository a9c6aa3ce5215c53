#pragma once

#include <memory>
#include <string>

#include "core/Streamer.h"

// What CreateStream hands to the host: the streamer and the buffer of the
// texts answered to the host.
struct StreamHandle {
  std::shared_ptr<CStreamer> streamer;
  std::string text;
};
