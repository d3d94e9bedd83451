// Unit: the replication record of one user, one e-mail binding or one
// resource, and its JSON form (the payload of repair messages).
//
// A unit names a record by kind ("User" or "Resource") and key and carries
// a list of fields, each with a value and a last-modify time (LMT). A
// resource unit may carry its children's units in Subs. The unit's fields
// and their value types come from the record schemas (SchemaOf<db::User>,
// SchemaOf<db::Resource>): every stored field of the record, in record
// order, except that fields whose value names an index set of its own (the
// e-mail, the content digest) follow the plain fields, and sub-records,
// lists and the computed field come last (see unit_schema.h).
//
// JSON form: a unit is {"Name", "Key", "Fields", "Subs"}; "Name", "Key"
// and "Fields" are left out when empty, "Subs" is always written (null
// when absent). A field is {"Name", "Value", "LMT"}: "Name" left out when
// empty, "Value" left out only when no value is set, "LMT" left out when
// absent. Times are the store's time text; the zero time (year 1) as LMT
// means "this side has no value". A unit whose "Key" field has the zero
// LMT is a want: the sender lacks the record and asks for it.
//
// Thread-safety: plain values owned by the flow that built or decoded them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "db/field.h"
#include "db/kinds.h"
#include "db/user.h"

namespace velmor::repair {

// The kinds of unit.
inline constexpr std::string_view kUserKind = "User";
inline constexpr std::string_view kResourceKind = "Resource";
// The extra field of the e-mail unit: the bound user keys joined by ",".
inline constexpr std::string_view kBindUsers = "BindUsers";

// A field value: none (no value set), a typed value, or a generic JSON value
// that a received unit carried and that has not been given its type (yet).
using UnitValue = std::variant<std::monostate, std::string, base::Time, std::int64_t, std::uint64_t,
                               db::UserLevel, db::TrashKind, db::ResourceKind, db::QuickEntry,
                               std::vector<db::QuickEntry>, nlohmann::json>;

// One field of a unit.
struct UnitField {
  std::string Name;  // the field name in the record's hash
  UnitValue Value;
  db::OptTime LMT;  // absent: none; the zero time: this side has no value

  bool HasValue() const { return !std::holds_alternative<std::monostate>(Value); }
};

// One record to replicate.
struct Unit {
  std::string Name;  // kind: "User" or "Resource"
  std::string Key;   // user key, resource key or e-mail address
  std::vector<UnitField> Fields;
  // Resource units only: nullopt = children not carried; an empty list =
  // the sender has no children.
  std::optional<std::vector<Unit>> Subs;
};

// The user unit of `key`: every user field with the zero value of its type
// and the zero LMT.
Unit NewUserUnit(std::string_view key);
// The resource unit of `key`: every resource field zeroed, Subs absent.
Unit NewResourceUnit(std::string_view key);
// The e-mail unit of `email`: kind "User", fields Email (the address) and
// BindUsers (`bind_users` joined by ","), both with the zero LMT.
Unit NewEmailUnit(std::string_view email, const std::vector<std::string>& bind_users);

// The field names of a unit kind in unit order; empty for another kind.
const std::vector<std::string>& UnitFieldNames(std::string_view kind);

// The first field named `name`, or null.
UnitField* FindField(std::vector<UnitField>& fields, std::string_view name);
const UnitField* FindField(const std::vector<UnitField>& fields, std::string_view name);

// Whether `unit` asks for the record: it has a "Key" field whose LMT is the
// zero time.
bool IsWant(const Unit& unit);

// "{Key:K, Name:N}" for log lines.
std::string KeyNameString(const Unit& unit);

// The JSON of a unit and of a list of units. With `hide_secrets` the values
// of fields named "Password" are left out (for log lines). Text that is not
// UTF-8 cannot be encoded: the text forms throw nlohmann::json::type_error.
nlohmann::ordered_json UnitToJson(const Unit& unit, bool hide_secrets = false);
std::string UnitsToJson(const std::vector<Unit>& units, bool hide_secrets = false);
// The JSON text of one unit: one element of UnitsToJson's array.
std::string UnitJsonText(const Unit& unit, bool hide_secrets = false);
// The JSON array of the units whose texts (UnitJsonText) are `texts`, in
// order: the same bytes as UnitsToJson of those units.
std::string JoinUnitsJson(const std::vector<std::string>& texts);
// Whether `unit` or one of its children carries a value in a field named
// "Password" (the part UnitsToJson's hide_secrets leaves out).
bool HasSecrets(const Unit& unit);
// The unit's JSON text without password values, for log lines.
std::string String(const Unit& unit);

// Decodes a JSON array of units. Values stay generic (text, whole numbers,
// other JSON); ReviseUnitsValueType gives them their types. Nesting deeper
// than a unit list can legitimately be, a malformed document or a member
// of the wrong JSON type fails the whole decode with the decoder's text.
std::pair<std::vector<Unit>, base::Error> UnitsFromJson(std::string_view text);

// The units with duplicate keys removed, the first of each key kept in
// order.
std::vector<Unit> MergeUnits(std::vector<Unit> units);

}  // namespace velmor::repair
