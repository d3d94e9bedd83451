// life: the feature readiness registry behind the "/api/life" route.
//
// A map from feature name to status text: "uninit" on registration,
// "initing" while the feature's start-up step runs, "ready" when it ended.
// Only the exact text "ready" counts as ready. The process-wide registry is
// env::Life, filled with "RawStore", "GetPeerId", "Pubsub" and "Repair" at
// start-up.
//
// Thread-safety: every member may be called from any thread; writes take
// the registry's lock exclusively, reads share it.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::env {

inline constexpr std::string_view kStatusUninit = "uninit";
inline constexpr std::string_view kStatusIniting = "initing";
inline constexpr std::string_view kStatusReady = "ready";

// The features registered at start-up.
inline constexpr std::string_view kFeatureRawStore = "RawStore";
inline constexpr std::string_view kFeatureGetPeerId = "GetPeerId";
inline constexpr std::string_view kFeaturePubsub = "Pubsub";
inline constexpr std::string_view kFeatureRepair = "Repair";

class life {
 public:
  // Sets every given name to "uninit" (a registered name is reset).
  void AddNeedInitFeatures(const std::vector<std::string>& names);

  // Stores `status` for a registered `name` and logs the info line "change
  // life status" with the fields name, oldStatus and newStatus. A name that
  // is not registered is ignored without any line.
  void ChangeStatus(std::string_view name, std::string_view status);

  // Examines `names` (every registered feature when empty): answers whether
  // all of them are "ready" and which of them are, in the examined order. A
  // name that is not registered is not ready.
  std::pair<bool, std::vector<std::string>> IsReady(
      const std::vector<std::string>& names = {}) const;

  // The number of registered features.
  std::size_t Len() const;

  // A copy of the name -> status map.
  std::map<std::string, std::string> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> inits_;  // guarded by mu_
};

// Marks a feature "initing" on construction and "ready" on destruction, so
// the feature becomes ready when the scope ends, normally or by an
// exception. Scopes nested in one function end in reverse order.
class FeatureInitScope {
 public:
  FeatureInitScope(life& registry, std::string name);
  ~FeatureInitScope();
  FeatureInitScope(const FeatureInitScope&) = delete;
  FeatureInitScope& operator=(const FeatureInitScope&) = delete;

 private:
  life& registry_;
  std::string name_;
};

}  // namespace velmor::env
