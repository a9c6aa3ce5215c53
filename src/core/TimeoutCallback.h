// The host's time-out callback as the module keeps it: a copyable callable
// that holds the host's function and user pointer by value.
#pragma once

#include "ventrix.h"

class WrappedTimeout {
 public:
  WrappedTimeout() = default;
  WrappedTimeout(TimeoutCallback callback, void* user) : callback_(callback), user_(user) {}

  // A null host callback never reports a time-out. Only the lowest byte of the
  // host's answer counts.
  bool operator()(int polling) const {
    if (!callback_) return false;
    return static_cast<unsigned char>(callback_(user_, polling == 1 ? 1 : 0)) != 0;
  }

 private:
  TimeoutCallback callback_ = nullptr;
  void* user_ = nullptr;
};
