// Leak checks of a sanitizer build of the host. The module is a dlopen'd library
// with thread-local blocks of its own; this toolchain's LeakSanitizer walks such
// blocks at exit from a stale table and can crash there ("Tracer caught signal
// 11") instead of reporting. The host's check therefore leaves thread-local
// memory out of its roots; LSAN_OPTIONS still overrides it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VENTRIX_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VENTRIX_HOST_ASAN 1
#endif

#ifdef VENTRIX_HOST_ASAN
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "use_tls=0";
}
#endif
