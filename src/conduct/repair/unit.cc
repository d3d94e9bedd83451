/*
 * Turns repair units into JSON and back, and builds the units the repair exchanges: blank user and
 * resource units carrying every schema field, and e-mail units that list bound users. UnitToJson
 * writes a unit and its Subs recursively and can leave out password values. UnitsFromJson parses a
 * list under a depth limit and turns every type mismatch into a returned error rather than an
 * exception. MergeUnits and the field lookups are the helpers the repair flows use on these units.
 */
#include "conduct/repair/unit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "conduct/repair/unit_schema.h"
#include "db/field_names.h"

namespace velmor::repair {

namespace {

using ojson = nlohmann::ordered_json;

// A unit list is at most this deep: list, unit, Subs, child unit, Fields,
// field, a quick-entry list, an entry. Deeper documents are refused before
// they are walked.
constexpr int kMaxJsonDepth = 8;

// Both UnitToJson and HasSecrets compare field names against this one name.
constexpr std::string_view kPassword = db::fields::kPassword;

ojson ValueToJson(const UnitValue& value) {
  return std::visit(
      [](const auto& v) -> ojson {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An unset value is written as null, which GenericValue reads back as monostate.
          return nullptr;
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return v.Format();
        } else if constexpr (db::kIsRecordEnum<T>) {
          return static_cast<int>(v);
        } else if constexpr (std::is_same_v<T, db::QuickEntry>) {
          return db::schema::ToJson(v, true);
        } else if constexpr (std::is_same_v<T, std::vector<db::QuickEntry>>) {
          // An empty list is the list type's zero value, written as null.
          if (v.empty()) return nullptr;
          ojson list = ojson::array();
          for (const auto& e : v) list.push_back(db::schema::ToJson(e, true));
          return list;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          // The value goes through text to turn an unordered json into an ordered_json.
          return ojson::parse(v.dump());
        } else {
          return v;
        }
      },
      value);
}

// The throw is caught in UnitsFromJson, and its message becomes the returned error.
[[noreturn]] void TypeError(std::string_view where, std::string_view want,
                            const nlohmann::json& got) {
  throw std::invalid_argument(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                          got.type_name(), where, want));
}

std::string TextMember(const nlohmann::json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  // A missing or null member reads as an empty string. Any other non-string throws.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) TypeError(where, "string", *it);
  return it->get<std::string>();
}

UnitValue GenericValue(const nlohmann::json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_string()) return v.get<std::string>();
  // Non-negative numbers parse as unsigned. Those that fit int64 are stored as int64, so 5 reads
  // back as int64 5. Only values above INT64_MAX stay uint64.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return u;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Floats, booleans, arrays and objects are kept as json.
  return v;
}

UnitField FieldFromJson(const nlohmann::json& j) {
  if (!j.is_object()) TypeError("Unit.Fields", "UnitField", j);
  UnitField f;
  f.Name = TextMember(j, "Name", "UnitField.Name");
  // A missing Value leaves the field's default in place. A bad LMT text throws with the parse
  // error's text.
  if (auto it = j.find("Value"); it != j.end()) f.Value = GenericValue(*it);
  if (auto it = j.find("LMT"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) TypeError("UnitField.LMT", "time", *it);
    auto [t, err] = base::Time::Parse(it->get<std::string>());
    if (err) throw std::invalid_argument(err.Text());
    f.LMT = t;
  }
  return f;
}

Unit UnitFromJson(const nlohmann::json& j) {
  if (!j.is_object()) TypeError("[]Unit", "Unit", j);
  Unit u;
  u.Name = TextMember(j, "Name", "Unit.Name");
  u.Key = TextMember(j, "Key", "Unit.Key");
  if (auto it = j.find("Fields"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) TypeError("Unit.Fields", "[]UnitField", *it);
    for (const auto& f : *it) u.Fields.push_back(FieldFromJson(f));
  }
  if (auto it = j.find("Subs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) TypeError("Unit.Subs", "[]Unit", *it);
    // An empty Subs array gives an engaged, empty optional, while null or a missing Subs leaves
    // nullopt. UnitToJson writes these back as [] and null.
    u.Subs.emplace();
    for (const auto& s : *it) u.Subs->push_back(UnitFromJson(s));
  }
  return u;
}

}  // namespace

Unit NewUserUnit(std::string_view key) {
  // The zero fields are built once; every call copies them into the new unit.
  static const std::vector<UnitField> fields = unit_schema::ZeroFields<db::User>();
  return Unit{std::string(kUserKind), std::string(key), fields, std::nullopt};
}

Unit NewResourceUnit(std::string_view key) {
  static const std::vector<UnitField> fields = unit_schema::ZeroFields<db::Resource>();
  return Unit{std::string(kResourceKind), std::string(key), fields, std::nullopt};
}

Unit NewEmailUnit(std::string_view email, const std::vector<std::string>& bind_users) {
  // The key is the address itself. Both fields get the zero time, which is what WantUserByEmail
  // checks for. The bound users are joined with commas, so {"a","b"} gives "a,b" and an empty list
  // gives "".
  Unit u{std::string(kUserKind), std::string(email), {}, std::nullopt};
  u.Fields.push_back(UnitField{std::string(db::fields::kEmail), std::string(email), base::Time{}});
  u.Fields.push_back(UnitField{std::string(kBindUsers),
                               fmt::format("{}", fmt::join(bind_users, ",")), base::Time{}});
  return u;
}

const std::vector<std::string>& UnitFieldNames(std::string_view kind) {
  static const auto names_of = [](const Unit& u) {
    std::vector<std::string> names;
    for (const auto& f : u.Fields) names.push_back(f.Name);
    return names;
  };
  // Names are taken in schema order from blank units. Any other kind gets the empty list.
  static const std::vector<std::string> user = names_of(NewUserUnit(""));
  static const std::vector<std::string> resource = names_of(NewResourceUnit(""));
  static const std::vector<std::string> none;
  if (kind == kUserKind) return user;
  if (kind == kResourceKind) return resource;
  return none;
}

UnitField* FindField(std::vector<UnitField>& fields, std::string_view name) {
  for (auto& f : fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

const UnitField* FindField(const std::vector<UnitField>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// A want is a Key field whose LMT is set to the zero time. A Key field with no LMT is not a want.
bool IsWant(const Unit& unit) {
  const UnitField* key = FindField(unit.Fields, db::fields::kKey);
  return key != nullptr && key->LMT && key->LMT->IsZero();
}

std::string KeyNameString(const Unit& unit) {
  return fmt::format("{{Key:{}, Name:{}}}", unit.Key, unit.Name);
}

nlohmann::ordered_json UnitToJson(const Unit& unit, bool hide_secrets) {
  ojson j = ojson::object();
  // An empty Name or Key is left out, but Subs is always written, as null when absent.
  if (!unit.Name.empty()) j["Name"] = unit.Name;
  if (!unit.Key.empty()) j["Key"] = unit.Key;
  if (!unit.Fields.empty()) {
    ojson fields = ojson::array();
    for (const auto& f : unit.Fields) {
      ojson fj = ojson::object();
      if (!f.Name.empty()) fj["Name"] = f.Name;
      // A field whose HasValue is false gets no Value. When hiding secrets, a password field keeps
      // its Name and LMT but loses its Value.
      if (f.HasValue() && !(hide_secrets && f.Name == kPassword))
        fj["Value"] = ValueToJson(f.Value);
      if (f.LMT) fj["LMT"] = f.LMT->Format();
      fields.push_back(std::move(fj));
    }
    j["Fields"] = std::move(fields);
  }
  if (unit.Subs) {
    ojson subs = ojson::array();
    for (const auto& s : *unit.Subs) subs.push_back(UnitToJson(s, hide_secrets));
    j["Subs"] = std::move(subs);
  } else {
    j["Subs"] = nullptr;
  }
  return j;
}

std::string UnitsToJson(const std::vector<Unit>& units, bool hide_secrets) {
  ojson list = ojson::array();
  for (const auto& u : units) list.push_back(UnitToJson(u, hide_secrets));
  return list.dump();
}

std::string UnitJsonText(const Unit& unit, bool hide_secrets) {
  return UnitToJson(unit, hide_secrets).dump();
}

std::string JoinUnitsJson(const std::vector<std::string>& texts) {
  // The reserve is two brackets plus each text and one comma per text. For texts "{}" and "{}"
  // that is 8, and the output "[{},{}]" is 7.
  std::size_t size = 2;
  for (const auto& t : texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += texts[i];
  }
  out.push_back(']');
  return out;
}

// Subs are searched recursively, so a password set in any nested unit counts.
bool HasSecrets(const Unit& unit) {
  for (const auto& f : unit.Fields) {
    if (f.Name == kPassword && f.HasValue()) return true;
  }
  if (!unit.Subs) return false;
  return std::any_of(unit.Subs->begin(), unit.Subs->end(),
                     [](const Unit& sub) { return HasSecrets(sub); });
}

std::string String(const Unit& unit) {
  // Log text always hides password values.
  return UnitToJson(unit, true).dump();
}

std::pair<std::vector<Unit>, base::Error> UnitsFromJson(std::string_view text) {
  try {
    nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t,
                                                 nlohmann::json&) {
      // The callback throws as soon as nesting passes 8 levels, so parsing stops before anything
      // deeper is built.
      if (depth > kMaxJsonDepth) throw std::invalid_argument("json: units nested too deep");
      return true;
    };
    nlohmann::json doc = nlohmann::json::parse(text, limit);
    // The top level must be an array; a single object is refused.
    if (!doc.is_array()) TypeError("[]Unit", "[]Unit", doc);
    std::vector<Unit> units;
    units.reserve(doc.size());
    for (const auto& u : doc) units.push_back(UnitFromJson(u));
    return {std::move(units), {}};
  } catch (const std::exception& e) {
    return {{}, base::Error(e.what())};
  }
}

std::vector<Unit> MergeUnits(std::vector<Unit> units) {
  // A list of zero or one unit is returned unchanged.
  if (units.size() < 2) return units;
  std::set<std::string> seen;
  std::vector<Unit> merged;
  for (auto& u : units) {
    // The first unit seen for each key is kept, in first-seen order, and later duplicates are
    // dropped even when their fields differ. For example, [a1, b, a2] gives [a1, b].
    if (seen.insert(u.Key).second) merged.push_back(std::move(u));
  }
  return merged;
}

}  // namespace velmor::repair
