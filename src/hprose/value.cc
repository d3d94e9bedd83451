/*
 * Implements the out-of-line parts of Value and DateTime. These cover conversion between calendar
 * fields and system_clock instants, RFC 3339 text, container construction and access, deep copying
 * and structural equality. Lists, maps and objects sit behind shared pointers, so the accessors
 * point into the shared container and Identity exposes that pointer. Date conversions pass through
 * whole seconds since the epoch, with chrono calendar types for UTC and the C time functions
 * otherwise.
 */
#include "hprose/value.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace velmor::hprose {

namespace {

using std::chrono::system_clock;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Seconds since the epoch of the fields read as UTC.
std::int64_t UtcSeconds(const DateTime& t) {
  using namespace std::chrono;
  // For example, 1970-01-02 03:00:00 is one day after the epoch, 86400 + 10800 = 97200 seconds.
  auto days = sys_days(year_month_day(year(t.year), month(static_cast<unsigned>(t.month)),
                                      day(static_cast<unsigned>(t.day))));
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + t.hour * 3600 +
         t.minute * 60 + t.second;
}

// Seconds since the epoch of the fields read in the local zone.
std::int64_t LocalSeconds(const DateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide whether daylight saving applies to the given wall time.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  // When mktime reports failure, the fields are read as UTC instead.
  if (secs == static_cast<std::time_t>(-1)) return UtcSeconds(t);
  return static_cast<std::int64_t>(secs);
}

}  // namespace

DateTime DateTime::FromTimePoint(system_clock::time_point tp, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // For example, -1'500'000'000 ns gives secs -1 and frac -500'000'000, which become -2 and
  // 500'000'000.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  return FromUnix(secs, static_cast<int>(frac), utc);
}

DateTime DateTime::FromUnix(std::int64_t secs, int nanos, bool utc) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  // Only whole seconds pass through gmtime_r or localtime_r, and the nanoseconds are carried over
  // unchanged.
  t.nanosecond = nanos;
  t.utc = utc;
  return t;
}

system_clock::time_point DateTime::ToTimePoint() const {
  std::int64_t secs = utc ? UtcSeconds(*this) : LocalSeconds(*this);
  // One second of margin below INT64_MAX / 1e9 keeps secs * kNanosPerSecond + nanosecond from
  // overflowing when nanosecond is under a second.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSecs) return system_clock::time_point::max();
  if (secs < -kMaxSecs) return system_clock::time_point::min();
  auto ns = std::chrono::nanoseconds(secs * kNanosPerSecond + nanosecond);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
}

std::string DateTime::ToString() const {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (nanosecond != 0) {
    // Zero-padded to nine digits, then trailing zeros are trimmed, so 123'000'000 becomes "123"
    // and 5'000 becomes "000005".
    std::string frac = fmt::format("{:09}", nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (utc) out += 'Z';
  return out;
}

Value Value::NewList(List items) {
  Value v;
  // Each call allocates a new container, so separately built Values never share an identity, even
  // with equal contents.
  v.v_ = std::make_shared<List>(std::move(items));
  return v;
}

Value Value::NewMap(Map entries) {
  Value v;
  v.v_ = std::make_shared<Map>(std::move(entries));
  return v;
}

Value Value::NewObject(std::shared_ptr<const ClassInfo> cls, std::vector<Value> values) {
  Value v;
  v.v_ = std::make_shared<Object>(Object{std::move(cls), std::move(values)});
  return v;
}

const Value::List* Value::AsList() const {
  auto p = std::get_if<ListPtr>(&v_);
  return p ? p->get() : nullptr;
}
const Value::Map* Value::AsMap() const {
  auto p = std::get_if<MapPtr>(&v_);
  return p ? p->get() : nullptr;
}
const Object* Value::AsObject() const {
  auto p = std::get_if<ObjectPtr>(&v_);
  return p ? p->get() : nullptr;
}
Value::List* Value::MutableList() {
  auto p = std::get_if<ListPtr>(&v_);
  return p ? p->get() : nullptr;
}
Value::Map* Value::MutableMap() {
  auto p = std::get_if<MapPtr>(&v_);
  return p ? p->get() : nullptr;
}
Object* Value::MutableObject() {
  auto p = std::get_if<ObjectPtr>(&v_);
  return p ? p->get() : nullptr;
}

const void* Value::Identity() const {
  if (auto l = std::get_if<ListPtr>(&v_)) return l->get();
  if (auto m = std::get_if<MapPtr>(&v_)) return m->get();
  if (auto o = std::get_if<ObjectPtr>(&v_)) return o->get();
  return nullptr;
}

// Scalars are copied by value and containers are rebuilt recursively. An object's ClassInfo
// pointer stays shared, since it is only reachable as const.
Value Value::Clone() const {
  if (auto list = AsList()) {
    List copy;
    copy.reserve(list->size());
    for (const auto& item : *list) copy.push_back(item.Clone());
    return NewList(std::move(copy));
  }
  if (auto map = AsMap()) {
    Map copy;
    copy.reserve(map->size());
    for (const auto& [k, v] : *map) copy.emplace_back(k.Clone(), v.Clone());
    return NewMap(std::move(copy));
  }
  if (auto obj = AsObject()) {
    std::vector<Value> values;
    values.reserve(obj->values.size());
    for (const auto& item : obj->values) values.push_back(item.Clone());
    return NewObject(obj->cls, std::move(values));
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // The same container is equal without walking it, and this also covers an object compared with
  // itself.
  if (a.Identity() != nullptr && a.Identity() == b.Identity()) return true;
  switch (a.kind()) {
    case Value::Kind::kDouble: {
      double x = *a.AsDouble(), y = *b.AsDouble();
      // NaN compares equal to NaN here, unlike plain double comparison.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Kind::kList:
      return *a.AsList() == *b.AsList();
    case Value::Kind::kMap:
      return *a.AsMap() == *b.AsMap();
    case Value::Kind::kObject: {
      const Object& x = *a.AsObject();
      const Object& y = *b.AsObject();
      // Classes match when they share a pointer or have the same name and member names.
      bool same_class = x.cls == y.cls || (x.cls && y.cls && *x.cls == *y.cls);
      return same_class && x.values == y.values;
    }
    default:
      // Every remaining kind compares through the variant's own equality.
      return a.v_ == b.v_;
  }
}

// These texts appear in conversion errors such as can't convert slice to int.
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "nil";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int64";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kBigInt:
      return "big.Int";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kBytes:
      return "[]byte";
    case Value::Kind::kGuid:
      return "guid";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kObject:
      return "struct";
  }
  // Reached only for a Kind value outside the enumerators.
  return "unknown";
}

}  // namespace velmor::hprose
