/*
 * Runs libcurl's global set-up once per process and turns a failed transfer's code and detail text
 * into an error message.
 */
#include "env/curl_util.h"

#include <mutex>

namespace velmor::env {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlErrorText(CURLcode code, std::string_view detail) {
  if (detail.empty()) return curl_easy_strerror(code);
  return std::string(detail);
}

}  // namespace velmor::env
