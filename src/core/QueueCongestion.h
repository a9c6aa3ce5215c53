// The congestion rule of the source-client classes, whose send queues report
// how full they are (percent): 60 or more congests a streaming stream, 40 or
// less makes a congested one stream again, and in between it stays as it is.
#pragma once

#include "core/Streamer.h"

enum class QueueBand { Congested, Between, Clear };

// Applies the rule's state moves and answers the band the fill level lies in.
// The moves are compare-and-swap, so a Stop meanwhile survives them.
inline QueueBand WatchQueueFill(CStreamer& stream, int fill) {
  constexpr int kCongestedFill = 60;
  constexpr int kClearFill = 40;
  if (fill >= kCongestedFill) {
    stream.MoveState(STATE_STREAMING, STATE_CONGESTED);
    return QueueBand::Congested;
  }
  if (fill <= kClearFill) {
    stream.MoveState(STATE_CONGESTED, STATE_STREAMING);
    return QueueBand::Clear;
  }
  return QueueBand::Between;
}
