// velmor node entry point.
#include "app/app.h"

// Only read by the leak checker of sanitizer builds: gRPC threads still
// alive when the process exits keep OpenSSL's per-thread error state, which
// libcrypto allocates in frames the checker cannot unwind.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:CRYPTO_zalloc\n";
}

int main(int argc, char** argv) {
  return velmor::app::Run(argc, argv, velmor::app::NodeServices());
}
