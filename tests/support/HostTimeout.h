// A host time-out callback for the tests: answers `answer` from its
// `after`-th call on (0 before), counting the calls and the last question.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "ventrix.h"

struct HostTimeout {
  int answer = 0;
  int after = 0;
  int calls = 0;
  int lastPolling = -1;
  static int Callback(void* user, int polling) {
    auto* self = static_cast<HostTimeout*>(user);
    ++self->calls;
    self->lastPolling = polling;
    return self->calls > self->after ? self->answer : 0;
  }
};

// Connects `stream` with `timeout` answering `answer` (no callback when it is
// negative) and expects the connect to fail with `status`.
template <typename Stream>
void ExpectConnectFails(Stream& stream, HostTimeout& timeout, int answer, const char* status) {
  timeout.answer = answer;
  EXPECT_FALSE(answer < 0 ? stream.Connect() : stream.Connect(HostTimeout::Callback, &timeout));
  EXPECT_EQ(stream.State(), STATE_FAILED);
  EXPECT_EQ(stream.Status(), status);
}

// A host time-out callback that says time is up once `seconds` have passed
// since Start(), counting its calls.
struct HostDeadline {
  double seconds = 0;
  int calls = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void Start() {
    calls = 0;
    start = std::chrono::steady_clock::now();
  }
  static int Callback(void* user, int) {
    auto* self = static_cast<HostDeadline*>(user);
    ++self->calls;
    return std::chrono::steady_clock::now() - self->start >= std::chrono::duration<double>(self->seconds);
  }
};
