// Value: one dynamic Hprose value, the common currency of the codec.
//
// A Value is null, a boolean, a 64-bit integer, a double (NaN and the
// infinities included), an integer too large for 64 bits (kept as decimal
// text), a UTF-8 string, raw bytes, a GUID, a date/time, a list, a map (keys
// of any kind, in order) or an object of a named class with ordered members.
//
// Scalars are held by value. Lists, maps and objects are held through a
// shared pointer: copying a Value shares the container, which is how the
// Writer recognises "the same container twice" and emits a reference.
// Use Clone() for an independent deep copy.
//
// Thread-safety: a Value may be read from several threads at once; writing
// a shared container while another thread reads it is a data race.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::hprose {

// An integer outside the signed 64-bit range, as decimal text ("-" or digits).
struct BigInt {
  std::string text;
  bool operator==(const BigInt&) const = default;
};

// Raw bytes (the `b` tag); unlike a string, the content need not be UTF-8.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A GUID in its 36-character text form.
struct Guid {
  std::string text;
  bool operator==(const Guid&) const = default;
};

// A calendar date and wall-clock time, either in UTC (`utc`) or in the
// reader's local zone. A value at exactly midnight is a date-only value and a
// value on 1970-01-01 is a time-only value; the Writer picks the shortest of
// the three wire forms from the fields, as every Hprose writer does.
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  bool utc = true;

  bool operator==(const DateTime&) const = default;

  // The fields of `tp` in UTC (`utc` true) or in the process's local zone.
  static DateTime FromTimePoint(std::chrono::system_clock::time_point tp, bool utc);
  // The fields of `secs` seconds and `nanos` nanoseconds since the Unix
  // epoch, for any year a 64-bit time holds (year 1 included).
  static DateTime FromUnix(std::int64_t secs, int nanos, bool utc);
  // The instant these fields name; local values are read in the process's
  // zone. Saturates at the ends of the time_point range (about 1677..2262).
  std::chrono::system_clock::time_point ToTimePoint() const;
  // RFC 3339 text: "2024-01-02T03:04:05.123Z", local values without a zone.
  std::string ToString() const;
};

// The name and ordered member names of an object's class.
struct ClassInfo {
  std::string name;
  std::vector<std::string> members;
  bool operator==(const ClassInfo&) const = default;
};

class Value;

// An object: its class and one value per member, in member order.
struct Object {
  std::shared_ptr<const ClassInfo> cls;
  std::vector<Value> values;
};

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kDouble,
    kBigInt,
    kString,
    kBytes,
    kGuid,
    kTime,
    kList,
    kMap,
    kObject
  };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Every integer type; an unsigned value above INT64_MAX becomes a BigInt.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        v_ = BigInt{std::to_string(i)};
        return;
      }
    }
    v_ = static_cast<std::int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Guid g) : v_(std::move(g)) {}
  Value(DateTime t) : v_(t) {}

  // A new list, map or object (each call makes a distinct container).
  static Value NewList(List items = {});
  static Value NewMap(Map entries = {});
  static Value NewObject(std::shared_ptr<const ClassInfo> cls, std::vector<Value> values);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Typed access: a pointer to the content, or nullptr for another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const BigInt* AsBigInt() const { return std::get_if<BigInt>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const Guid* AsGuid() const { return std::get_if<Guid>(&v_); }
  const DateTime* AsTime() const { return std::get_if<DateTime>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;
  const Object* AsObject() const;
  List* MutableList();
  Map* MutableMap();
  Object* MutableObject();

  // The shared container behind a list, map or object (nullptr otherwise);
  // two Values with the same identity are the same container.
  const void* Identity() const;

  // A deep copy: containers are copied, not shared.
  Value Clone() const;

  // Structural equality: same kind and equal content; NaN equals NaN here.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using ListPtr = std::shared_ptr<List>;
  using MapPtr = std::shared_ptr<Map>;
  using ObjectPtr = std::shared_ptr<Object>;
  // The alternatives are in Kind order.
  std::variant<std::monostate, bool, std::int64_t, double, BigInt, std::string, Bytes, Guid,
               DateTime, ListPtr, MapPtr, ObjectPtr>
      v_;
};

// The name a kind has in conversion error texts ("map", "slice", "string", ...).
std::string_view KindName(Value::Kind kind);

}  // namespace velmor::hprose
