// The drive services' calls into the replication: watch a user's topic and
// announce changed or wanted records, through the node's replication
// manager.
//
// Before the network bring-up (or on a node built without an overlay, as
// in tests) there is no manager: watching and announcing then do nothing
// and say so in a debug line, and the local store write stands on its own.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"
#include "conduct/repair/unit.h"

namespace velmor::biz {

// Subscribes the node to the replication topic of `user_flag` (a user key
// or an e-mail address).
void WatchUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag);
// Subscribes the node to the replication topics of all `user_flags` at once
// (the overlay subscribes them in bounded batches).
void WatchUsers(const biz::Drive& node, const base::Context& ctx,
                const std::vector<std::string>& user_flags);
// Unsubscribes the node from the replication topic of `user_flag`.
void UnwatchUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag);

// Watches `user_flag` while a lookup for it waits for its answer from other
// nodes. Only a well-formed user key or an address a user may bind is
// watched; answers whether it was (then EndLookupWatch must follow).
bool BeginLookupWatch(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag);
// Ends a watch of BeginLookupWatch. A lookup that found nobody drops the
// watch, unless another lookup of `user_flag` still runs or this node now
// holds a user for it.
void EndLookupWatch(const biz::Drive& node, const base::Context& ctx, std::string_view user_flag,
                    bool found);
// Asks the peers for user `user_key` (announcing this node's copy).
void AnnounceUser(const biz::Drive& node, const base::Context& ctx, std::string_view user_key);
// Asks the peers for the users bound to `email`.
void AnnounceEmail(const biz::Drive& node, const base::Context& ctx, std::string_view email);
// Announces resource `res_key` of user `user_key` with its children.
void AnnounceResource(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
                      std::string_view res_key);
// Fills `*unit` (a resource unit, see repair::NewResourceUnit) from the
// stored record to announce it: (false, no error) when it is not stored.
std::pair<bool, base::Error> LoadResourceUnit(const biz::Drive& node, const base::Context& ctx,
                                              repair::Unit* unit);
// Announces `units` on the topic of `user_key`.
void Announce(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
              std::vector<repair::Unit> units);

}  // namespace velmor::biz
