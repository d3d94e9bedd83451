/*
 * Forwards the drive's watch and announce calls to the replication manager, locking the node's
 * weak pointer afresh on each call. When the lock fails, the call is dropped after a debug line.
 * BeginLookupWatch and EndLookupWatch pair a lookup count kept in Accounts with the watch. A topic
 * subscribed for a lookup is dropped only when the last lookup of that flag ends, nothing was
 * found, and no local user now matches.
 */
#include "biz/replication.h"

#include <memory>

#include "biz/accounts.h"
#include "biz/drive.h"
#include "conduct/repair/repair_man.h"
#include "conduct/repair/unit_store.h"
#include "db/user.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

// The node's manager, or null (logged) when the replication is not running.
std::shared_ptr<repair::repairMan> Manager(const biz::Drive& node, const base::Context& ctx,
                                           std::string_view what) {
  // Locking per call means a manager released after bring-up is seen as absent instead of being
  // used.
  auto manager = node.repair.lock();
  if (!manager) log::C(ctx, {{"what", std::string(what)}}).Debugf("replication not running");
  return manager;
}

}  // namespace

void WatchUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag) {
  if (auto m = Manager(node, ctx, "WatchUser")) m->WatchUser(ctx, user_flag);
}

void WatchUsers(const biz::Drive& node, const base::Context& ctx,
                const std::vector<std::string>& user_flags) {
  if (auto m = Manager(node, ctx, "WatchUsers")) m->WatchUsers(ctx, user_flags);
}

void UnwatchUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag) {
  if (auto m = Manager(node, ctx, "UnwatchUser")) m->UnwatchUser(ctx, user_flag);
}

bool BeginLookupWatch(const biz::Drive& node, const base::Context& ctx,
                      std::string_view user_flag) {
  // A flag that is neither a well-formed key nor an e-mail address returns false before any
  // counting or subscribing, so no EndLookupWatch is due for it.
  if (!db::IsWellFormedKey(user_flag) && !db::IsEmailAddress(user_flag)) return false;
  // Without Accounts no lookup count is kept, and EndLookupWatch then treats every end as the
  // last.
  if (node.accounts) node.accounts->BeginLookupWatch(user_flag);
  WatchUser(node, ctx, user_flag);
  return true;
}

void EndLookupWatch(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag,
                    bool found) {
  bool last = node.accounts ? node.accounts->EndLookupWatch(user_flag) : true;
  // A lookup that found its user keeps the topic, and so does one that is not the last still
  // running.
  if (found || !last) return;
  // A user that arrived after the lookup gave up keeps its watch.
  if (db::IsEmailAddress(user_flag)) {
    auto [keys, err] = db::ListEmailBindUsers(node.raw, user_flag);
    // A store error keeps the watch, as does any user now bound to the address.
    if (err || !keys.empty()) return;
  } else {
    auto [exists, err] = node.raw.HKeyExists(db::UserHashKey(user_flag));
    // For a user key, a hash record for that key now stored keeps the watch; an error reading it
    // does too.
    if (err || exists) return;
  }
  UnwatchUser(node, ctx, user_flag);
}

void AnnounceUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_key) {
  if (auto m = Manager(node, ctx, "AnnounceUser")) m->AnnounceUser(ctx, user_key);
}

void AnnounceEmail(const biz::Drive& node, const base::Context& ctx, std::string_view email) {
  if (auto m = Manager(node, ctx, "AnnounceEmail")) m->AnnounceEmail(ctx, email);
}

void AnnounceResource(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
                      std::string_view res_key) {
  if (auto m = Manager(node, ctx, "AnnounceResource")) m->AnnounceResource(ctx, user_key, res_key);
}

std::pair<bool, base::Error> LoadResourceUnit(const biz::Drive& node, const base::Context& ctx,
                                              repair::Unit* unit) {
  // Unlike the other calls here, this reads the local store only and works without the manager.
  return repair::LoadResourceToUnit(ctx, node.raw, unit);
}

void Announce(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
              std::vector<repair::Unit> units) {
  if (auto m = Manager(node, ctx, "Announce")) m->Announce(ctx, user_key, std::move(units));
}

}  // namespace velmor::biz
