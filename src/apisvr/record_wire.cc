/*
 * Converts stored times to UTC Hprose date-times, and maps absent and zero times to null.
 */
#include "apisvr/record_wire.h"

namespace velmor::apisvr {

hprose::DateTime ToDateTime(const base::Time& t) {
  return hprose::DateTime::FromUnix(t.sec, static_cast<int>(t.nsec), true);
}

std::optional<hprose::DateTime> WireTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return ToDateTime(*t);
}

}  // namespace velmor::apisvr
