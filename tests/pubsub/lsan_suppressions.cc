// Leaks the checker reports at exit that are not ours: c-ares, which gRPC
// uses to resolve host names, keeps a few bytes for the life of the
// process, and gRPC threads still alive at exit keep OpenSSL's per-thread
// error state (allocated in libcrypto, whose frames the checker cannot
// unwind).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcares\nleak:CRYPTO_zalloc\n";
}
