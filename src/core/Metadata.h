#pragma once

#include "core/Streamer.h"

// Parses the host's metadata document once and hands it to the stream.
bool UpdateMetadata(CStreamer& streamer, const char* text);
