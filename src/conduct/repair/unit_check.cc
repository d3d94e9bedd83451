/*
 * Turns the generic values of decoded units into their schema types, then filters received units
 * field by field before the repair acts on them. ReviseUnitsValueType looks each field up by name
 * in the User or Resource schema and decodes it through Decode. CheckReceivedUnits relies on those
 * types: a value that stayed generic fails FieldTypeOk and is dropped, so revising must come
 * first. Both walk a unit's Subs with the top unit's record type.
 */
#include "conduct/repair/unit_check.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "conduct/repair/unit_schema.h"
#include "db/field_names.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

namespace schema = db::schema;

// The generic JSON of a decoded value; null for no value.
nlohmann::json GenericJson(const UnitValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto* j = std::get_if<nlohmann::json>(&v)) return *j;
  return nullptr;
}

// Reads a JSON whole number within [min, max]. Unsigned values are tested first, and only against
// max, because reading a large unsigned number as int64 would wrap; every caller passes a negative
// min. A float such as 1.0 is refused, and with the int8 range, 200 throws out_of_range.
std::int64_t WholeNumber(const nlohmann::json& j, std::int64_t min, std::int64_t max) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) throw std::out_of_range("number out of range");
    return static_cast<std::int64_t>(u);
  }
  if (!j.is_number_integer()) throw std::invalid_argument("not a whole number");
  auto i = j.get<std::int64_t>();
  if (i < min || i > max) throw std::out_of_range("number out of range");
  return i;
}

// Decodes the generic `j` into U; throws on a value that does not fit.
template <typename U>
U Decode(const nlohmann::json& j) {
  if constexpr (std::is_same_v<U, base::Time>) {
    if (!j.is_string()) throw std::invalid_argument("time must be text");
    auto [t, err] = base::Time::Parse(j.get<std::string>());
    if (err) throw std::invalid_argument(err.Text());
    return t;
  } else if constexpr (db::kIsRecordEnum<U>) {
    // Record enums are read as whole numbers within the int8 range, then cast to the enum.
    return static_cast<U>(WholeNumber(j, std::numeric_limits<std::int8_t>::min(),
                                      std::numeric_limits<std::int8_t>::max()));
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return WholeNumber(j, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
  } else if constexpr (std::is_same_v<U, db::QuickEntry>) {
    db::QuickEntry e;
    db::schema::FromJson(j, &e);
    return e;
  } else if constexpr (std::is_same_v<U, std::vector<db::QuickEntry>>) {
    std::vector<db::QuickEntry> list;
    // A null list decodes to the empty list, which is how ReviseUnit gives a list field without a
    // value an empty list.
    if (j.is_null()) return list;
    if (!j.is_array()) throw std::invalid_argument("list must be an array");
    for (const auto& e : j) list.push_back(Decode<db::QuickEntry>(e));
    return list;
  } else {
    // Other unit types, such as uint64 or generic JSON, end here, so a value not already of that
    // type is logged and stays generic.
    throw std::invalid_argument("no conversion");
  }
}

// Unknown field names are skipped here and dropped later by CheckUnit. String fields need no work,
// because decoded text already holds a string.
template <schema::HasSchema R>
void ReviseUnit(const base::Context& ctx, Unit* unit, std::string_view word) {
  for (auto& f : unit->Fields) {
    unit_schema::WithField<R>(f.Name, [&](const auto& def) {
      using U = unit_schema::UnitType<typename std::remove_cvref_t<decltype(def)>::Type>;
      if constexpr (unit_schema::kIsUnitValue<U> && !std::is_same_v<U, std::string>) {
        if (std::holds_alternative<U>(f.Value)) return;
        // A list field may arrive as null: the empty list.
        if (!f.HasValue() && !std::is_same_v<U, std::vector<db::QuickEntry>>) return;
        nlohmann::json generic = GenericJson(f.Value);
        try {
          // On failure the field keeps its generic value, which CheckUnit's type test then drops.
          f.Value = Decode<U>(generic);
        } catch (const std::exception& e) {
          log::C(ctx).Errorf("2 revise {} unit field failed:{}, Name:{}, Value:{}", word, e.what(),
                             f.Name, generic.dump());
        }
      }
    });
  }
  if (unit->Subs) {
    // Children are revised with the top unit's record type, whatever their own Name.
    for (auto& sub : *unit->Subs) ReviseUnit<R>(ctx, &sub, word);
  }
}

// Whether the value of field `f` of a unit of record type R has its
// field's type; `known` tells whether R defines the field at all.
template <schema::HasSchema R>
bool FieldTypeOk(const UnitField& f, bool* known) {
  // ok stays false when the schema member has no unit value type, so such a field is known but
  // counted as the wrong type.
  bool ok = false;
  *known = unit_schema::WithField<R>(f.Name, [&](const auto& def) {
    using U = unit_schema::UnitType<typename std::remove_cvref_t<decltype(def)>::Type>;
    if constexpr (unit_schema::kIsUnitValue<U>) {
      ok = !f.HasValue() || std::holds_alternative<U>(f.Value);
    }
  });
  return ok;
}

// Drops the fields of `unit` the repair must not act on; answers false
// when the whole unit is refused.
template <schema::HasSchema R>
bool CheckUnit(const base::Context& ctx, Unit* unit, int depth, std::string_view peer_id,
               const base::Time& latest) {
  std::vector<UnitField> kept;
  for (auto& f : unit->Fields) {
    log::Fields fields{
        {"unit", KeyNameString(*unit)}, {"field", f.Name}, {"remotePeerId", std::string(peer_id)}};
    bool known = false;
    bool type_ok = FieldTypeOk<R>(f, &known);
    // BindUsers is in no schema, so on User units it is accepted when it holds text or no value.
    if (!known && unit->Name == kUserKind && f.Name == kBindUsers) {
      known = true;
      type_ok = !f.HasValue() || std::holds_alternative<std::string>(f.Value);
    }
    if (!known) {
      log::C(ctx, fields).Warnf("repair ignore unknown unit field");
      continue;
    }
    if (!type_ok) {
      log::C(ctx, fields).Warnf("repair ignore unit field whose value has the wrong type");
      continue;
    }
    // Only a Key with a real LMT is compared, because a want carries the zero LMT. A Key without a
    // value passes this test.
    if (f.Name == db::fields::kKey && f.LMT && !f.LMT->IsZero()) {
      // A record's key never changes: only a want may carry another value.
      const auto* key = std::get_if<std::string>(&f.Value);
      if (key != nullptr && *key != unit->Key) {
        log::C(ctx, fields).Warnf("repair ignore Key field that differs from the unit key");
        continue;
      }
    }
    // latest is now plus max_future; a field without an LMT is not tested.
    if (f.LMT && f.LMT->After(latest)) {
      log::C(ctx, fields, {{"lmt", f.LMT->Format()}})
          .Warnf("repair refuse unit field whose LMT lies too far in the future");
      continue;
    }
    kept.push_back(std::move(f));
  }
  unit->Fields = std::move(kept);
  if (!unit->Subs) return true;
  if (unit->Subs->empty()) {
    // Below the top, or on a user, an empty children list means nothing.
    if (depth > 0 || unit->Name != kResourceKind) unit->Subs.reset();
    return true;
  }
  if (depth > 0 || unit->Name != kResourceKind) {
    log::C(ctx, {{"unit", KeyNameString(*unit)}, {"remotePeerId", std::string(peer_id)}})
        .Warnf("repair refuse unit nested too deep");
    return false;
  }
  for (auto& sub : *unit->Subs) {
    // A child must itself be a resource, checked at depth 1. A child with non-empty children of
    // its own therefore refuses the whole top unit.
    if (sub.Name != kResourceKind || !CheckUnit<R>(ctx, &sub, depth + 1, peer_id, latest)) {
      log::C(ctx, {{"unit", KeyNameString(*unit)}, {"remotePeerId", std::string(peer_id)}})
          .Warnf("repair refuse unit nested too deep");
      return false;
    }
  }
  return true;
}

}  // namespace

void ReviseUnitsValueType(const base::Context& ctx, std::vector<Unit>* units) {
  for (auto& u : *units) {
    if (u.Name == kUserKind) ReviseUnit<db::User>(ctx, &u, "user");
    if (u.Name == kResourceKind) ReviseUnit<db::Resource>(ctx, &u, "res");
  }
}

std::vector<Unit> CheckReceivedUnits(const base::Context& ctx, std::vector<Unit> units,
                                     std::string_view peer_id, const base::Time& now,
                                     std::chrono::seconds max_future) {
  // Nanoseconds since the epoch: with max_future of 600 s, latest is now plus 600,000,000,000 ns.
  base::Time latest = base::Time::FromUnixNano(
      now.UnixNano() + static_cast<std::int64_t>(max_future.count()) * 1000000000);
  std::vector<Unit> kept;
  for (auto& u : units) {
    bool ok = true;
    // Units of neither kind keep ok true and pass through unchecked.
    if (u.Name == kUserKind) ok = CheckUnit<db::User>(ctx, &u, 0, peer_id, latest);
    if (u.Name == kResourceKind) ok = CheckUnit<db::Resource>(ctx, &u, 0, peer_id, latest);
    if (ok) kept.push_back(std::move(u));
  }
  return kept;
}

}  // namespace velmor::repair
