// A host time-out callback for the tests: answers `answer` from its
// `after`-th call on (0 before), counting the calls and the last question.
#pragma once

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
