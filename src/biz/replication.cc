#include "biz/replication.h"

#include <memory>

#include "conduct/repair/repair_man.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// The node's manager, or null (logged) when the replication is not running.
std::shared_ptr<repair::repairMan> Manager(const node::Node& node, const base::Context& ctx,
                                           std::string_view what) {
  auto manager = node.repair.lock();
  if (!manager) log::C(ctx, {{"what", std::string(what)}}).Debugf("replication not running");
  return manager;
}

}  // namespace

void WatchUser(const node::Node& node, const base::Context& ctx, std::string_view user_flag) {
  if (auto m = Manager(node, ctx, "WatchUser")) m->WatchUser(ctx, user_flag);
}

void AnnounceUser(const node::Node& node, const base::Context& ctx, std::string_view user_key) {
  if (auto m = Manager(node, ctx, "AnnounceUser")) m->AnnounceUser(ctx, user_key);
}

void AnnounceEmail(const node::Node& node, const base::Context& ctx, std::string_view email) {
  if (auto m = Manager(node, ctx, "AnnounceEmail")) m->AnnounceEmail(ctx, email);
}

void AnnounceResource(const node::Node& node, const base::Context& ctx,
                      std::string_view user_key, std::string_view res_key) {
  if (auto m = Manager(node, ctx, "AnnounceResource")) m->AnnounceResource(ctx, user_key, res_key);
}

void Announce(const node::Node& node, const base::Context& ctx, std::string_view user_key,
              std::vector<repair::Unit> units) {
  if (auto m = Manager(node, ctx, "Announce")) m->Announce(ctx, user_key, std::move(units));
}

}  // namespace velmor::biz
