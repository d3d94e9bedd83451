// Typed conversion between C++ values and Hprose Values.
//
// ToValue(x) turns a C++ value into a Value: bool, every integer type and
// enumeration (as its number), float and double, std::string and text,
// BigInt, Bytes, Guid, DateTime, std::chrono::system_clock::time_point (a
// UTC date/time), std::optional and std::shared_ptr (null when empty),
// std::vector and other sequences (a list), std::map and std::unordered_map
// (a map), std::tuple and std::pair (a list), and records (an object of the record's
// class, below).
//
// FromValue(v, out) goes the other way, as leniently as Hprose servers read
// call arguments: a string parameter takes any scalar's text, an integer
// takes a whole double (truncated toward zero, the browser's way to send
// large numbers), null, empty, false and true, or a numeric string; a bool
// takes numbers and the usual texts; a list or map parameter takes null or
// empty as empty; a record takes an object or a map with the member names.
// It answers an error ("can't convert map to string") and leaves `out`
// unspecified when the value does not fit.
//
// Records: a type becomes an Hprose object when it names its class and its
// ordered members, either inside the type
//
//   struct QuickEntry {
//     std::string full_name, full_key;
//     static constexpr std::string_view kHproseClass = "QuickEntry";
//     static auto HproseMembers() {
//       return std::make_tuple(hprose::Member("fullName", &QuickEntry::full_name),
//                              hprose::Member("fullKey", &QuickEntry::full_key));
//     }
//   };
//
// or, for a type defined elsewhere, by specializing hprose::RecordTraits<T>
// with `static constexpr std::string_view kClass` and `static auto Members()`.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hprose/value.h"
#include "base/error.h"
#include "base/format.h"

namespace velmor::hprose {

// One member of a record: its Hprose name and the C++ data member.
template <typename R, typename M>
struct MemberRef {
  std::string_view name;
  M R::*ptr;
};
template <typename R, typename M>
constexpr MemberRef<R, M> Member(std::string_view name, M R::*ptr) {
  return MemberRef<R, M>{name, ptr};
}

// Class name and members of a record type; specialize for types that cannot
// carry kHproseClass and HproseMembers() themselves.
template <typename T>
struct RecordTraits {};
template <typename T>
requires requires {
  T::kHproseClass;
  T::HproseMembers();
}
struct RecordTraits<T> {
  static constexpr std::string_view kClass = T::kHproseClass;
  static auto Members() { return T::HproseMembers(); }
};

template <typename T>
concept Record = requires {
  RecordTraits<T>::kClass;
  RecordTraits<T>::Members();
};

// The error for a value that cannot become `target`: "can't convert map to string".
base::Error CastError(const Value& v, std::string_view target);

// The lenient scalar conversions behind FromValue.
base::Error ValueToString(const Value& v, std::string& out);
base::Error ValueToInt64(const Value& v, std::int64_t& out);
base::Error ValueToBool(const Value& v, bool& out);
base::Error ValueToDouble(const Value& v, double& out);
base::Error ValueToTime(const Value& v, DateTime& out);
base::Error ValueToBytes(const Value& v, Bytes& out);

namespace detail {

using base::IsOptional;
using base::IsSharedPtr;
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
concept Iterable = requires(const T& t) {
  t.begin();
  t.end();
  typename T::value_type;
};

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// The class of record type T, made once.
template <Record T>
const std::shared_ptr<const ClassInfo>& ClassOf() {
  static const std::shared_ptr<const ClassInfo> cls = [] {
    auto info = std::make_shared<ClassInfo>();
    info->name = std::string(RecordTraits<T>::kClass);
    std::apply([&](const auto&... m) { (info->members.emplace_back(m.name), ...); },
               RecordTraits<T>::Members());
    return std::shared_ptr<const ClassInfo>(std::move(info));
  }();
  return cls;
}

// The value of `members[name]` in an object or string-keyed map, or null.
const Value* FindMember(const Value& v, std::string_view name);

}  // namespace detail

template <typename T>
Value ToValue(const T& x);
template <typename T>
base::Error FromValue(const Value& v, T& out);

template <typename T>
Value ToValue(const T& x) {
  using std::chrono::system_clock;
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(x);
  } else if constexpr (std::is_enum_v<T>) {
    return Value(static_cast<std::underlying_type_t<T>>(x));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(x));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string_view(x));
  } else if constexpr (std::is_same_v<T, BigInt> || std::is_same_v<T, Bytes> ||
                       std::is_same_v<T, Guid> || std::is_same_v<T, DateTime>) {
    return Value(x);
  } else if constexpr (std::is_same_v<T, system_clock::time_point>) {
    return Value(DateTime::FromTimePoint(x, true));
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSharedPtr<T>::value) {
    return x ? ToValue(*x) : Value();
  } else if constexpr (Record<T>) {
    std::vector<Value> values;
    std::apply([&](const auto&... m) { (values.push_back(ToValue(x.*(m.ptr))), ...); },
               RecordTraits<T>::Members());
    return Value::NewObject(detail::ClassOf<T>(), std::move(values));
  } else if constexpr (detail::IsTuple<T>::value || detail::IsPair<T>::value) {
    Value::List items;
    std::apply([&](const auto&... e) { (items.push_back(ToValue(e)), ...); }, x);
    return Value::NewList(std::move(items));
  } else if constexpr (detail::IsMap<T>::value) {
    Value::Map entries;
    entries.reserve(x.size());
    for (const auto& [k, v] : x) entries.emplace_back(ToValue(k), ToValue(v));
    return Value::NewMap(std::move(entries));
  } else if constexpr (detail::Iterable<T>) {
    Value::List items;
    for (const auto& e : x) items.push_back(ToValue(static_cast<const typename T::value_type&>(e)));
    return Value::NewList(std::move(items));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no Hprose form for this type");
  }
}

template <typename T>
base::Error FromValue(const Value& v, T& out) {
  using std::chrono::system_clock;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return ValueToBool(v, out);
  } else if constexpr (std::is_enum_v<T>) {
    std::int64_t i = 0;
    base::Error err = ValueToInt64(v, i);
    out = static_cast<T>(static_cast<std::underlying_type_t<T>>(i));
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t i = 0;
    base::Error err = ValueToInt64(v, i);
    out = static_cast<T>(i);  // narrower types wrap, as Go's conversions do
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    base::Error err = ValueToDouble(v, d);
    out = static_cast<T>(d);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ValueToString(v, out);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return ValueToTime(v, out);
  } else if constexpr (std::is_same_v<T, system_clock::time_point>) {
    DateTime t;
    base::Error err = ValueToTime(v, t);
    out = t.ToTimePoint();
    return err;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return ValueToBytes(v, out);
  } else if constexpr (std::is_same_v<T, BigInt> || std::is_same_v<T, Guid>) {
    std::string text;
    base::Error err = ValueToString(v, text);
    out = T{std::move(text)};
    return err;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    out.emplace();
    return FromValue(v, *out);
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    out = std::make_shared<typename T::element_type>();
    return FromValue(v, *out);
  } else if constexpr (Record<T>) {
    out = T{};
    if (v.IsNull()) return {};
    if (!v.AsObject() && !v.AsMap()) return CastError(v, RecordTraits<T>::kClass);
    base::Error err;
    std::apply(
        [&](const auto&... m) {
          auto one = [&](const auto& member) {
            if (err) return;
            if (const Value* field = detail::FindMember(v, member.name)) {
              err = FromValue(*field, out.*(member.ptr));
            }
          };
          (one(m), ...);
        },
        RecordTraits<T>::Members());
    return err;
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    const Value::List* list = v.AsList();
    if (!list) {
      const std::string* s = v.AsString();
      if (v.IsNull() || (s && s->empty())) return {};
      return CastError(v, "slice");
    }
    out.reserve(list->size());
    for (const auto& item : *list) {
      typename T::value_type e{};
      if (base::Error err = FromValue(item, e)) return err;
      out.push_back(std::move(e));
    }
    return {};
  } else if constexpr (detail::IsMap<T>::value) {
    out.clear();
    auto put = [&](const Value& key, const Value& value) -> base::Error {
      typename T::key_type k{};
      typename T::mapped_type m{};
      if (base::Error err = FromValue(key, k)) return err;
      if (base::Error err = FromValue(value, m)) return err;
      out.insert_or_assign(std::move(k), std::move(m));
      return {};
    };
    if (const Value::Map* map = v.AsMap()) {
      for (const auto& [key, value] : *map) {
        if (base::Error err = put(key, value)) return err;
      }
      return {};
    }
    if (const Object* obj = v.AsObject()) {
      for (std::size_t i = 0; i < obj->values.size() && obj->cls && i < obj->cls->members.size();
           ++i) {
        if (base::Error err = put(Value(obj->cls->members[i]), obj->values[i])) return err;
      }
      return {};
    }
    const std::string* s = v.AsString();
    if (v.IsNull() || (s && s->empty())) return {};
    return CastError(v, "map");
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no conversion from an Hprose value to this type");
  }
}

}  // namespace velmor::hprose
