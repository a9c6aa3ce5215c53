// What the network streamer classes have in common: the plain muxer of each
// encoder kind, the session title of a stream the host gave none, and the
// refusal texts they share.
#pragma once

#include <cstdint>

inline constexpr const char* kDefaultStreamTitle = "TALVEX Stream";
inline constexpr const char* kEncoderNotSupported = "encoder is not supported";
inline constexpr const char* kPayloadAboveMaximum = "payload size is above maximum possible";

// The plain (not transport stream) muxer of an encoder kind; null for a kind
// outside the class's admitted kinds (a mask of encoder kinds) or one that no
// plain muxer carries.
const char* PlainMuxer(int kind, uint64_t admittedKinds);
