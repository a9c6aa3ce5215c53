// For a test that cannot run without something the machine may lack: root, a
// tmpfs mount, a network or mount namespace, a peer program. Used in place of
// GTEST_SKIP() and streamed into the same way:
//
//   if (!ProgramAvailable("socat")) PREREQUISITE_MISSING() << "socat is not installed";
//
// Outside CI the test is skipped with that text. In CI (the environment
// variable CI set, other than "false" or "0") it fails with it, so that a green
// CI run means every test ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

#define PREREQUISITE_MISSING()                                                 \
  return GTEST_MESSAGE_(                                                       \
      RunningInCi() ? "Missing prerequisite (in CI every test must run)" : "", \
      RunningInCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)
