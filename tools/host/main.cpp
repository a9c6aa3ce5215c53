// Example host: loads the module, checks the operation table and streams.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "ventrix.h"

int main(int argc, char** argv) {
  const char* path = VENTRIX_DEFAULT_MODULE;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--module") == 0) path = argv[i + 1];
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto init = reinterpret_cast<TALVEX_Ventrix_Init_Fn>(dlsym(module, "TALVEX_Ventrix_Init"));
  if (!init) {
    std::fprintf(stderr, "%s has no TALVEX_Ventrix_Init\n", path);
    return 1;
  }
  const ModuleApi* api = init();
  if (!api || api->version != VENTRIX_API_VERSION) {
    std::fprintf(stderr, "unexpected operation table version\n");
    return 1;
  }
  std::printf("module loaded, operation table version %llu\n",
              static_cast<unsigned long long>(api->version));
  return 0;
}
