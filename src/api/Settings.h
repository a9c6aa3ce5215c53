// The settings record: defaults, and the owned copy that ApplySettings works from.
#pragma once

#include <string>

#include "core/Streamer.h"
#include "ventrix.h"

void StreamSettings_SetDefaults(StreamSettings* settings);

// Copies the record into the stream and runs the class's Prepare.
bool ApplySettings(CStreamer& streamer, const StreamSettings* settings);
