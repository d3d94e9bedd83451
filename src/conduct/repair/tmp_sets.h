// Temporary sets of the repair flows: names unique to one step run, and
// their removal when the step ends on any path.
//
// Thread-safety: a TmpSets belongs to the step that made it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "db/store.h"

namespace velmor::repair {

// Three set names "tmp|<ns>|<random>|1".."|3" sharing one time in
// nanoseconds and one random text of 5 characters; every set is cleared
// when the object is destroyed (a failure is logged "RepairSubs clear tmp
// set failed:E, set:S").
class TmpSets {
 public:
  TmpSets(base::Context ctx, db::DB store);
  ~TmpSets();
  TmpSets(const TmpSets&) = delete;
  TmpSets& operator=(const TmpSets&) = delete;

  // The name of set `n` (1, 2 or 3).
  const std::string& Name(int n) const { return names_.at(n - 1); }

 private:
  base::Context ctx_;
  db::DB store_;
  std::vector<std::string> names_;
};

}  // namespace velmor::repair
