// The process-wide services that GlobalInit starts, as replaceable steps so that
// the start-up's failure paths can be driven.
#pragma once

struct StartupSteps {
  bool (*storageInit)();
  void (*storageExit)();
  int (*networkInit)();
  void (*networkExit)();
};

// The steps in use; the defaults start the real services.
StartupSteps& CurrentStartupSteps();
