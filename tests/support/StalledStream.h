// A live stream whose server stalls: pushed at the audio's pace for a second
// and a half, then the server stopped (SIGSTOP on it and its sessions) and
// the audio pushed on until the stream fails, with the host's callback saying
// time is up `hostSeconds` after the stall began (0: no callback); then the
// stream is closed while the server still stands still.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "ApiStream.h"
#include "HostTimeout.h"
#include "PeerStall.h"

struct StalledStreamRun {
  size_t stopped = 0;  // processes of the server that were stopped
  PacedRun before, after;
  double secondsToFail = 0;  // from the stall to the end of the pushes
  int hostCalls = 0;
  int state = -1;  // when the pushes ended
  std::string status;
  double closeSeconds = 0;
};

inline StalledStreamRun RunIntoAStall(ApiStream& s, pid_t server, const StereoTone& tone, int rate,
                                      size_t block, double hostSeconds) {
  StalledStreamRun r;
  r.before = PushPaced(s, tone, rate, block, 0, rate * 3 / 2);
  if (r.before.result < 0) return r;
  HostDeadline host{hostSeconds};
  PeerStall stall(server);
  r.stopped = stall.Count();
  host.Start();
  const auto stalled = std::chrono::steady_clock::now();
  r.after = hostSeconds > 0 ? PushPaced(s, tone, rate, block, r.before.done, tone.left.size(),
                                        HostDeadline::Callback, &host)
                            : PushPaced(s, tone, rate, block, r.before.done, tone.left.size());
  r.secondsToFail = SecondsSince(stalled);
  r.hostCalls = host.calls;
  r.state = s.State();
  r.status = s.Status();
  const auto closing = std::chrono::steady_clock::now();
  s.Close();
  r.closeSeconds = SecondsSince(closing);
  return r;
}

// What a stall test expects of a run: pushes no longer than `pushBound`, a
// failed stream whose status names `reason` within `failBound` of the stall,
// the host's callback asked when there is one, and a close that does not wait.
struct StallCase {
  const char* what;
  double hostSeconds;  // 0: no host callback
  double pushBound;
  double failBound;
  const char* reason;
};

inline void ExpectFailedInTime(const StalledStreamRun& r, const StallCase& c) {
  ASSERT_GE(r.before.result, 0) << r.status;
  ASSERT_GE(r.stopped, 2u) << "the daemon and its sessions";
  EXPECT_LT(r.after.longestPush, c.pushBound);
  EXPECT_EQ(r.state, STATE_FAILED) << r.status;
  EXPECT_NE(r.status.find(c.reason), std::string::npos) << r.status;
  EXPECT_LT(r.secondsToFail, c.failBound);
  if (c.hostSeconds > 0) {
    EXPECT_GT(r.hostCalls, 0);
  }
  EXPECT_LT(r.closeSeconds, 1.0);
}
