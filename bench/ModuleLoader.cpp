/*
 * Loads the module's shared library, fetches its operation table and finds kinds by comparing a
 * name with the table's own names. The lookups read the table that Load stores, so Load must have
 * succeeded before them.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>

namespace {
// The kinds count from 0, so these hold only while the named kind is the last of its enum.
constexpr int kProtocolKinds = PROTOCOL_WAVEFILE + 1;
constexpr int kEncoderKinds = ENCODER_SMPTE302M + 1;
}  // namespace

void ModuleLoader::Unloader::operator()(void* handle) const { dlclose(handle); }

std::string ModuleLoader::Load(const std::string& path) {
  library_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library_) return "cannot load " + path + ": " + dlerror();
  auto init = reinterpret_cast<TALVEX_Ventrix_Init_Fn>(dlsym(library_.get(), "TALVEX_Ventrix_Init"));
  if (!init) return path + " has no TALVEX_Ventrix_Init";
  const ModuleApi* api = init();
  if (!api || api->version != VENTRIX_API_VERSION) return path + ": no operation table of this version";
  // Stored only after the version check.
  api_ = api;
  return {};
}

int ModuleLoader::ProtocolKind(const std::string& name) const {
  for (int k = 0; k < kProtocolKinds; ++k)
    if (name == api_->GetProtocolName(k)) return k;
  return -1;
}

int ModuleLoader::EncoderKind(const std::string& name) const {
  for (int k = 0; k < kEncoderKinds; ++k)
    if (name == api_->GetEncoderKindName(k)) return k;
  return -1;
}
