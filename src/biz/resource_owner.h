// Who owns a resource, and which names a resource may have.
//
// Ownership: every resource belongs to the user whose home directory is
// reached by walking ParentKey up from it (a home directory is the one
// resource of a tree with an empty ParentKey). A user's home is recorded in
// this node's store the first time it is needed, and never changes after:
//
//   "owner|home|" + user key  -> home directory key   (plain values,
//   "owner|user|" + home key  -> user key              local to this node)
//
// Recording it takes the first element of FullKey of the user's first
// quick entry (how registration links a user to its home), and accepts it
// only when that resource is a live root directory (empty ParentKey,
// directory kind), was created together with the user (the two creation
// times at most kHomeCreateSlack apart: registration stamps both with one
// time) and no other user has recorded it. Registration records the home
// at once through BindUserHome. Quick entries stay editable by their user
// (MutateUser, replication) without moving the home, and a home can
// belong to one user only.
//
// Names: a resource name may not contain "/" or NUL, be "." or "..", or be
// longer than 255 bytes. Names are data: nothing builds a path from one.
//
// Thread-safety: every function may be called from any thread; recording a
// home is serialised by a process-wide lock. An OwnerCheck belongs to one
// flow.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "db/resource_store.h"
#include "db/store.h"
#include "biz/drive.h"

namespace velmor::biz {

// Longest byte length of a resource name.
inline constexpr std::size_t kMaxNameBytes = 255;
// Longest ParentKey chain followed up to a home directory (the deepest tree
// a flow may make).
inline constexpr int kMaxOwnerDepth = db::kMaxTreeDepth;
// Largest difference between a user's and its home's creation times.
inline constexpr std::int64_t kHomeCreateSlackSeconds = 5;

// No error when `name` may name a resource; else "invalid name:N, ..." with
// the reason.
base::Error ValidateName(std::string_view name);

// Records `home_key` as the home of `user_key` (registration calls it right
// after saving the two). Fails, changing nothing, when either already has
// another partner: "home of user:U is already recorded" / "directory:H is
// already the home of another user".
base::Error BindUserHome(const biz::Drive& node, const base::Context& ctx,
                         std::string_view user_key, std::string_view home_key);

// The home directory key of `user_key`: the recorded one, or the one
// recorded now by the rule of the header comment. Failure: "can't find the
// home directory of user:U" followed by the reason.
std::pair<std::string, base::Error> UserHome(const biz::Drive& node, const base::Context& ctx,
                                             std::string_view user_key);

// The keys from `res_key` up to its root (res_key first, the root last).
// Failures: "resource:K not found" (a key on the way without record),
// "resource:K lies in a cyclic or too deep tree".
std::pair<std::vector<std::string>, base::Error> AncestorChain(const base::Context& ctx,
                                                               const db::DB& store,
                                                               std::string_view res_key);

// The ownership test of one flow: resources of the flow's user pass, any
// other is refused with "resource:K doesn't belong to user:U". Remembers
// the keys it verified so a list of siblings costs one walk.
class OwnerCheck {
 public:
  OwnerCheck(const biz::Drive& node, std::string user_key)
      : node_(node), user_key_(std::move(user_key)) {}

  // No error when `res_key` lies in the user's tree (the home included).
  base::Error Check(const base::Context& ctx, std::string_view res_key);

  // The user's home key ("" until the first Check).
  const std::string& Home() const { return home_; }

 private:
  const biz::Drive& node_;
  std::string user_key_;
  std::string home_;
  std::set<std::string, std::less<>> verified_;
};

// Whether a live file of `user_key` has content `digest`. Looks first at
// the files the digest holder index (db/resource_store.h) files under the
// user's home, then re-files the holders whose tree was not whole when
// filed, and last looks at the first holders of the digest's own set (for
// resources stored before the index or moved between trees after). Every
// candidate is checked (live file, this digest, the user's tree); each of
// the three looks takes at most kMaxDigestHolders keys.
bool UserHoldsDigest(const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
                     std::string_view digest);
inline constexpr std::size_t kMaxDigestHolders = 4096;

}  // namespace velmor::biz
