#include "apisvr/record_wire.h"

#include <chrono>

namespace velmor::apisvr {

hprose::DateTime ToDateTime(const base::Time& t) {
  using namespace std::chrono;
  // Whole days and the seconds within the day, rounded towards the past.
  std::int64_t days = t.sec / 86400;
  std::int64_t rem = t.sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  hprose::DateTime d;
  d.year = static_cast<int>(ymd.year());
  d.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  d.hour = static_cast<int>(rem / 3600);
  d.minute = static_cast<int>(rem / 60 % 60);
  d.second = static_cast<int>(rem % 60);
  d.nanosecond = t.nsec;
  d.utc = true;
  return d;
}

std::optional<hprose::DateTime> WireTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return ToDateTime(*t);
}

}  // namespace velmor::apisvr
