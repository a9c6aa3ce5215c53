// Owners of source-client objects: one owner, one release.
#pragma once

#include <memory>

extern "C" {
#include <shout/shout.h>
}

// Closing first ends a connection that is up or still being made; on a handle
// that never connected the close only answers "not connected".
struct ShoutDeleter {
  void operator()(shout_t* shout) const {
    shout_close(shout);
    shout_free(shout);
  }
};
struct ShoutMetadataDeleter {
  void operator()(shout_metadata_t* metadata) const { shout_metadata_free(metadata); }
};

using ShoutPtr = std::unique_ptr<shout_t, ShoutDeleter>;
using ShoutMetadataPtr = std::unique_ptr<shout_metadata_t, ShoutMetadataDeleter>;
