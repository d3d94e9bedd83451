/*
 * Installs a process-wide gRPC log hook that writes gRPC's lines into the node's log at the
 * matching severity. A line containing "Handshake failed" is turned into one warning per distinct
 * full message text. At most 64 such texts are remembered.
 */
#include "pubsub/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "log/log.h"

namespace velmor::pubsub {

namespace {

// Distinct handshake failure reasons remembered (and logged once) at most.
constexpr std::size_t kHandshakeReasons = 64;

// True the first time `reason` is seen (within the bound above).
bool FirstHandshakeReason(std::string_view reason) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu);
  // The whole message text is the key, so texts that differ in any detail count as different
  // reasons. Once 64 are stored, every further new text is suppressed as well.
  if (seen.size() >= kHandshakeReasons || seen.count(reason) > 0) return false;
  seen.emplace(reason);
  return true;
}

void OnGrpcLog(gpr_log_func_args* args) {
  // A null message is treated as empty text.
  std::string_view text = args->message ? args->message : "";
  if (text.find("Handshake failed") != std::string_view::npos) {
    if (FirstHandshakeReason(text)) {
      log::With({{"error", std::string(text)}})
          .Warnf("a peer's TLS handshake with this node failed (a node of another network, or "
                 "of the open one); further failures for this reason are not logged");
    }
    // Handshake lines return here even when already seen, so they never reach the generic path
    // below.
    return;
  }
  auto entry = log::With({{"file", std::string(args->file ? args->file : "")},
                          {"line", static_cast<long long>(args->line)}});
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR:
      entry.Errorf("grpc: {}", text);
      break;
    case GPR_LOG_SEVERITY_INFO:
      entry.Infof("grpc: {}", text);
      break;
    // Any severity other than error or info is logged at debug level.
    default:
      entry.Debugf("grpc: {}", text);
      break;
  }
}

}  // namespace

void RouteGrpcLogs() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls install the hook only once.
  std::call_once(once, [] { gpr_set_log_function(OnGrpcLog); });
}

}  // namespace velmor::pubsub
