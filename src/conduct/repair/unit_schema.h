// How units map onto the record schemas (internal to the repair module).
//
// A unit field of record R is a schema field of R that is stored (its
// write kind is not kNone). Its unit value type follows the member type:
// an optional time is a time (the zero time when absent), an optional
// sub-record is the sub-record, everything else keeps its type. The unit
// order is the schema order, stably sorted by one rank of the write kind:
// plain values and the parent key, then values that key an index set of
// their own (e-mail, content digest), then the sub-record, the list and the
// computed field.
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "conduct/repair/unit.h"
#include "db/record_schema.h"
#include "db/resource.h"
#include "db/user.h"

namespace velmor::repair::unit_schema {

namespace schema = db::schema;

// The unit value type of a record member of type T.
template <typename T>
struct UnitTypeOf {
  using type = T;
};
template <>
struct UnitTypeOf<db::OptTime> {
  using type = base::Time;
};
template <>
struct UnitTypeOf<std::optional<db::QuickEntry>> {
  using type = db::QuickEntry;
};
template <typename T>
using UnitType = typename UnitTypeOf<T>::type;

// Whether U is one of the types a UnitValue holds.
template <typename U, typename V>
struct InVariant : std::false_type {};
template <typename U, typename... Ts>
struct InVariant<U, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<U, Ts> || ...)> {};
template <typename U>
inline constexpr bool kIsUnitValue = InVariant<U, UnitValue>::value;

// The rank of a write kind in the unit order.
constexpr int OrderRank(schema::Write w) {
  switch (w) {
    case schema::Write::kValue:
    case schema::Write::kParentKey:
      return 0;
    case schema::Write::kEmail:
    case schema::Write::kContentHash:
      return 1;
    case schema::Write::kEntry:
      return 2;
    case schema::Write::kEntryList:
      return 3;
    default:
      return 4;
  }
}

// The unit fields of R, zeroed, in unit order.
template <schema::HasSchema R>
std::vector<UnitField> ZeroFields() {
  struct Ranked {
    int rank;
    UnitField field;
  };
  std::vector<Ranked> ranked;
  schema::ForEachField<R>([&](const auto& def) {
    if (def.write == schema::Write::kNone) return;
    using U = UnitType<typename std::remove_cvref_t<decltype(def)>::Type>;
    if constexpr (kIsUnitValue<U>) {
      ranked.push_back({OrderRank(def.write), UnitField{std::string(def.name), U{}, base::Time{}}});
    }
  });
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<UnitField> fields;
  for (auto& r : ranked) fields.push_back(std::move(r.field));
  return fields;
}

// Calls fn(def) for the stored schema field of R named `name`; answers
// whether there is one.
template <schema::HasSchema R, typename Fn>
bool WithField(std::string_view name, Fn&& fn) {
  bool found = false;
  schema::ForEachField<R>([&](const auto& def) {
    if (found || def.write == schema::Write::kNone || def.name != name) return;
    found = true;
    fn(def);
  });
  return found;
}

// The record type of a unit kind: calls fn(R{}) for "User" or "Resource";
// answers false for another kind.
template <typename Fn>
bool WithKind(std::string_view kind, Fn&& fn) {
  if (kind == kUserKind) {
    fn(db::User{});
    return true;
  }
  if (kind == kResourceKind) {
    fn(db::Resource{});
    return true;
  }
  return false;
}

}  // namespace velmor::repair::unit_schema
