/*
 * Opens the shared library, fetches its operation table through one exported function, and
 * translates names into kind numbers by asking that table. Load must succeed before anything else
 * is called, and the table is usable only while the Module lives, since its destructor closes the
 * library.
 */
#include "Module.h"

#include <dlfcn.h>

void Module::Unloader::operator()(void* handle) const { dlclose(handle); }

std::string Module::Load(const std::string& path) {
  // RTLD_LOCAL: the module's static libraries stay out of the host's symbol space.
  library_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library_) return "cannot load " + path + ": " + dlerror();
  auto init = reinterpret_cast<TALVEX_Ventrix_Init_Fn>(dlsym(library_.get(), "TALVEX_Ventrix_Init"));
  if (!init) return path + " has no TALVEX_Ventrix_Init";
  const ModuleApi* api = init();
  if (!api) return path + ": TALVEX_Ventrix_Init answered no operation table";
  if (api->version != VENTRIX_API_VERSION)
    return path + ": operation table version " + std::to_string(api->version) + ", expected " +
           std::to_string(VENTRIX_API_VERSION);
  // Set only after the version matches, since another version may lay the table out differently.
  api_ = api;
  return {};
}

int Module::ProtocolKind(const std::string& name) const {
  for (int k = 0; k <= PROTOCOL_WAVEFILE; ++k)
    if (name == api_->GetProtocolName(k)) return k;
  return -1;
}

int Module::EncoderKind(const std::string& name) const {
  for (int k = 0; k <= ENCODER_SMPTE302M; ++k)
    if (name == api_->GetEncoderKindName(k)) return k;
  return -1;
}
