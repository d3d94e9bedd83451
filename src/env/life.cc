/*
 * Keeps the feature readiness registry: a map from feature name to status text behind a shared
 * mutex, where writers lock it exclusively and readers share it. Features enter as "uninit"
 * through AddNeedInitFeatures, ChangeStatus moves only registered ones and logs each move through
 * the root context Ctx, and IsReady counts which of the examined names hold exactly "ready".
 * FeatureInitScope drives one feature through "initing" and "ready" by its own lifetime.
 */
#include "env/life.h"

#include <mutex>

#include "env/env.h"
#include "log/log.h"

namespace velmor::env {

void life::AddNeedInitFeatures(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  for (const std::string& name : names) inits_[name] = std::string(kStatusUninit);
}

void life::ChangeStatus(std::string_view name, std::string_view status) {
  std::unique_lock lock(mu_);
  auto it = inits_.find(name);
  if (it == inits_.end()) return;
  // std::exchange hands back the previous text for the log line while the new status is stored in
  // one step.
  std::string old = std::exchange(it->second, std::string(status));
  log::C(Ctx, {{"name", std::string(name)}, {"oldStatus", old}, {"newStatus", it->second}})
      .Infof("change life status");
}

std::pair<bool, std::vector<std::string>> life::IsReady(
    const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ready;
  std::size_t examined = 0;
  auto examine = [&](const std::string& name) {
    examined++;
    auto it = inits_.find(name);
    if (it != inits_.end() && it->second == kStatusReady) ready.push_back(name);
  };
  if (names.empty()) {
    for (const auto& [name, status] : inits_) examine(name);
  } else {
    for (const std::string& name : names) examine(name);
  }
  // Unknown names count as examined but never as ready. For example, {RawStore, Unknown} with
  // RawStore ready gives 1 of 2, so false with [RawStore]. An empty registry examined by default
  // gives 0 of 0, so true.
  bool all = ready.size() == examined;
  return {all, std::move(ready)};
}

std::size_t life::Len() const {
  std::shared_lock lock(mu_);
  return inits_.size();
}

std::map<std::string, std::string> life::Snapshot() const {
  std::shared_lock lock(mu_);
  return {inits_.begin(), inits_.end()};
}

FeatureInitScope::FeatureInitScope(life& registry, std::string name)
    : registry_(registry), name_(std::move(name)) {
  registry_.ChangeStatus(name_, kStatusIniting);
}

FeatureInitScope::~FeatureInitScope() {
  try {
    registry_.ChangeStatus(name_, kStatusReady);
  } catch (...) {
    // A destructor must not throw; the status change itself cannot fail,
    // only its log line could.
  }
}

}  // namespace velmor::env
