// The loaded module: dlopen by path, the entry point, the operation table.
#pragma once

#include <memory>
#include <string>

#include "ventrix.h"

class Module {
 public:
  // Loads the module and checks its operation table; answers an error text, empty on success.
  std::string Load(const std::string& path);
  const ModuleApi& Api() const { return *api_; }

  // Kind numbers by the module's own names; -1 for an unknown name.
  int ProtocolKind(const std::string& name) const;
  int EncoderKind(const std::string& name) const;

 private:
  struct Unloader {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Unloader> library_;
  const ModuleApi* api_ = nullptr;
};

// GlobalInit for the lifetime of the object; GlobalExit when it answered true.
class ModuleStart {
 public:
  explicit ModuleStart(const ModuleApi& api) : api_(api), started_(api.GlobalInit() != 0) {}
  ~ModuleStart() {
    if (started_) api_.GlobalExit();
  }
  ModuleStart(const ModuleStart&) = delete;
  ModuleStart& operator=(const ModuleStart&) = delete;
  bool Started() const { return started_; }

 private:
  const ModuleApi& api_;
  bool started_;
};
