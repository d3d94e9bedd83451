// Account services: the start of the drive services, new users with their
// default folder tree, and user lookups that ask the other nodes first.
//
// A lookup announces its question through the replication and then tests
// the store after 0, 1, 2, 4, 8 and 16 seconds (through the drivable clock,
// about 31 s in all) while copies from other nodes arrive. A lookup that
// must wait holds a slot of node.accounts (Accounts::TryWaitSlot) for the
// time it waits; when every slot is taken it fails at once with
// kTooManyWaitingLookups instead of holding one more task-pool thread, so a
// burst of lookups for unknown users cannot starve the other requests. A
// client address may hold at most kMaxWaitingLookupsPerClient of the slots
// (the address travels in the context, see ClientAddressOf). A key that is
// not a well-formed record key, or an address a user may not bind, is only
// looked up in this node's store: it is neither asked for nor waited for.
// Waits end early when the context is cancelled (shutdown).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/resource.h"
#include "db/user.h"
#include "biz/drive.h"

namespace velmor::biz {

// Starts the drive services of `node` (after the store and the network
// bring-up): starts the verification-code maintainer of node.accounts
// (ending when node.ctx is cancelled) and watches every user of "AllUsers"
// and each one's e-mail address. A listing failure is logged "watch all
// users when list failed" and ends the watching; an unreadable address is
// logged "load user email failed" and the loop goes on.
void Init(const biz::Drive& node);

// A new default user (plain 8-character password, not yet digested) and
// its home directory with the four default folders. Nothing is stored.
// Failures: "assign key:<cause>", "generate password:<cause>".
std::tuple<db::User, db::Resource, base::Error> NewUser();

// The user `user_key`, asking the other nodes first and waiting for it.
// Answers (user, true, load error or none) when found; (nullopt, false,
// "can not find user, which key is:<key>") when it never came; (nullopt,
// false, the store error) when the store fails; (nullopt, false,
// kTooManyWaitingLookups) when no waiting slot was free.
std::tuple<std::optional<db::User>, bool, base::Error> GetUserByKey(const biz::Drive& node,
                                                                    const base::Context& ctx,
                                                                    std::string_view user_key);

// The users bound to `email`, asking the other nodes first and waiting
// until at least one is bound. Answers the users in the binding's order;
// ({}, "not any user bind to email:<email>" or the last store error) when
// none came; (the users loaded so far, "load user data failed:<cause>,
// userKey:<key>") when one fails to load; ({}, kTooManyWaitingLookups)
// when no waiting slot was free.
std::pair<std::vector<db::User>, base::Error> GetUsersByEmail(const biz::Drive& node,
                                                              const base::Context& ctx,
                                                              std::string_view email);

}  // namespace velmor::biz
