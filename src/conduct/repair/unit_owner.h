// Which received units a topic may carry: the records a publication on the
// topic "user|" + T may change are those of user T.
//
// A resource belongs to the user whose home directory is the root reached
// by walking ParentKey up from it (at most kMaxOwnerDepth levels); homes
// are the ones recorded in this node's store (db/user_home.h).
//
//   - A user unit must be the topic's user (or, on an address topic, the
//     e-mail unit of that address). On an address topic two more are
//     taken: a want for a user bound to that address here, and the whole
//     record of a user this node does not hold yet whose Email is that
//     address (how a lookup by e-mail learns the user).
//   - A resource unit may change a resource held here only when it belongs
//     to the topic's user, and may move it only under another directory of
//     that user (never under itself or its own descendants). A resource new
//     here is filed only under a directory of that user (or is that user's
//     home). A want is answered only for a resource of that user.
//   - When what decides is not here yet (the parent, an ancestor, the
//     user's home), the unit waits for that key (see WaitingUnits).
//
// Thread-safety: pure functions over the store.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "conduct/repair/unit.h"
#include "db/resource_store.h"
#include "db/store.h"

namespace velmor::repair {

// Longest ParentKey chain walked up to a home directory.
inline constexpr int kMaxOwnerDepth = db::kMaxTreeDepth;

// The awaited key of a user's recorded home: "user|" + user key (resource
// keys never hold "|").
std::string AwaitedHomeOf(std::string_view user_key);

// What to do with one received unit.
struct Admission {
  enum Kind { kAdmit, kWait, kRefuse };
  Kind kind = kAdmit;
  std::string awaited;  // kWait: the key that must become known here
  std::string reason;   // kRefuse: why, for the warning
};

// The decision for a resource unit received on the topic of `topic_key`.
Admission AdmitResourceUnit(const base::Context& ctx, const db::DB& store, const Unit& unit,
                            std::string_view topic_key);

// The decision for a user unit received on the topic of `topic_key`.
Admission AdmitUserUnit(const base::Context& ctx, const db::DB& store, const Unit& unit,
                        std::string_view topic_key);

// Whether `unit` carries a whole user record: every user field, its Key
// field naming the unit's key with a real LMT, and at least one quick entry
// (the first names the user's home).
bool IsCompleteUserUnit(const Unit& unit);

}  // namespace velmor::repair
