// The scope of the repair of one received publication: which topic and
// peer it came from, what serialises the repair of each record, and what
// the repair hands back to the manager (units put aside until a record
// they need is here, and the keys that became known).
//
// Thread-safety: a RepairScope belongs to the task handling one
// publication; the RecordLocks and quota it points at are shared.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "conduct/repair/record_locks.h"
#include "conduct/repair/unit.h"

namespace velmor::repair {

// The scope of the repair of one received publication.
struct RepairScope {
  std::string topic_key;  // the topic is "user|" + topic_key
  std::string peer_id;    // the sender, named in warnings
  // Serialises the repair of one record (none when null); a repair that
  // cannot have its record within `lock_wait` fails.
  RecordLocks* locks = nullptr;
  std::chrono::milliseconds lock_wait{10000};
  // Answers whether one more user key may join "AllUsers" for this peer
  // (always when empty).
  std::function<bool()> admit_new_user;

  // Filled by the repair: (awaited key, unit) put aside, and the keys that
  // became known here (new resources, recorded homes as AwaitedHomeOf).
  std::vector<std::pair<std::string, Unit>> waiting;
  std::vector<std::string> known;
};

}  // namespace velmor::repair
