/*
 * Moves repair units between their field lists and the record hashes of the store. A load builds
 * one deferred reader per unit field (NewLedisReader, then ReadField) and runs them as one
 * composed read. A save picks one writer per field from its schema definition (FieldWriter) and
 * reports only the fields whose writer changed something (SaveFields), recursing into resource
 * children. CompareLMT sorts received fields by which side holds the later LMT, and
 * PrintCompareFields logs stored and received values side by side. The unit's kind string selects
 * both the hash key and the record schema used.
 */
#include "conduct/repair/unit_store.h"

#include <type_traits>

#include "conduct/repair/unit_schema.h"
#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/user_store.h"
#include "log/log.h"

namespace velmor::repair {

namespace {

using Result = std::pair<std::int64_t, base::Error>;
namespace schema = db::schema;

// The text of one field for log lines: {Name:N Value:V LMT:T}, the value of
// a password left out.
std::string FieldText(const UnitField& f) {
  // Works on a copy so the caller's field keeps its password, and the logged LMT still comes from
  // the original field.
  UnitField shown = f;
  // An empty variant makes the JSON form leave out "Value", so a password prints as <nil>.
  if (shown.Name == db::fields::kPassword) shown.Value = std::monostate{};
  // Wraps the one field in a throwaway unit so the hiding form of UnitToJson can be reused; only
  // the first field's JSON is taken.
  Unit one{"", "", {shown}, std::nullopt};
  auto j = UnitToJson(one, true)["Fields"][0];
  std::string value = j.contains("Value") ? j["Value"].dump() : "<nil>";
  return fmt::format("{{Name:{} Value:{} LMT:{}}}", f.Name, value,
                     f.LMT ? f.LMT->Format() : "<nil>");
}

// Reads one field of record type R by its schema type.
template <schema::HasSchema R>
Result ReadField(const base::Context& ctx, const db::DB& store, const std::string& hash_key,
                 UnitField* field) {
  // Stays (0, no error) when R does not define the name (the callback never runs) or when the
  // field's type has no unit value form.
  Result result{0, {}};
  unit_schema::WithField<R>(field->Name, [&](const auto& def) {
    using T = typename std::remove_cvref_t<decltype(def)>::Type;
    using U = unit_schema::UnitType<T>;
    if constexpr (unit_schema::kIsUnitValue<U>) {
      // Resets the LMT to the zero time first, so a missing companion reads as "never modified".
      // When the schema keeps no LMT for this field, the LMT pointer is null and the LMT stays
      // zero.
      field->LMT = base::Time{};
      db::OptTime* lmt = def.lmt ? &field->LMT : nullptr;
      std::string name(def.name);
      U value{};
      // Entry fields are spread over several hash fields (see QuickEntries.len and
      // LastAccessEntry.FullKey in the tests), so they have their own readers.
      if constexpr (std::is_same_v<T, std::optional<db::QuickEntry>>) {
        result = db::ReadUserLastAccessEntry(store, hash_key, name, &value, lmt)(ctx);
      } else if constexpr (std::is_same_v<T, std::vector<db::QuickEntry>>) {
        result = db::ReadUserQuickEntries(store, hash_key, name, &value, lmt)(ctx);
      } else {
        result = db::ReadFromHash(store, hash_key, name, &value, lmt)(ctx);
      }
      // The value is replaced only on success. On a read error the field keeps its old value, but
      // its LMT has already been zeroed.
      if (!result.second) field->Value = std::move(value);
    }
  });
  return result;
}

// Why a field has no writer.
enum class NoWriter { kUnknownField, kWrongType };

// The writer of one received field of record type R, chosen by its schema
// field; nullopt (with `why` set) when there is none.
template <schema::HasSchema R>
std::optional<db::LedisWriter> FieldWriter(const db::DB& store, const std::string& hash_key,
                                           const Unit& unit, const UnitField& f, NoWriter* why) {
  std::optional<db::LedisWriter> writer;
  // WithField answers false when R has no field of this name; that case alone sets kUnknownField
  // below.
  bool known = unit_schema::WithField<R>(f.Name, [&](const auto& def) {
    using T = typename std::remove_cvref_t<decltype(def)>::Type;
    using U = unit_schema::UnitType<T>;
    std::string name(def.name);
    // A known field whose type has no unit value form returns without a writer and leaves `why` as
    // the caller set it.
    if constexpr (!unit_schema::kIsUnitValue<U>) {
      return;
    } else {
      // Checked before the type test, so a LastModifyTime carried with any value type still gets
      // recomputed.
      if (def.write == schema::Write::kTopLmt) {
        // Computed from the other companions; the carried value is ignored.
        writer = db::WriteResourceTopLMT(store, hash_key, name);
        return;
      }
      // The variant must hold exactly the schema's unit type; a Trash sent as a string, for
      // example, fails here.
      const U* v = std::get_if<U>(&f.Value);
      if (v == nullptr) {
        *why = NoWriter::kWrongType;
        return;
      }
      if constexpr (std::is_same_v<U, std::string>) {
        switch (def.write) {
          case schema::Write::kEmail:
            // The unit key goes with the address so the e-mail set can name its user (the tests
            // find "u1" in the set of its e-mail).
            writer = db::WriteUserEmail(store, hash_key, name, unit.Key, *v, f.LMT);
            return;
          case schema::Write::kParentKey: {
            // The parent writer needs the same unit's trash state to choose the parent's set. It
            // stays kUnset when the unit carries no Trash field or carries it untyped.
            db::TrashKind trash = db::TrashKind::kUnset;
            if (const UnitField* t = FindField(unit.Fields, db::fields::kTrash)) {
              if (auto* tv = std::get_if<db::TrashKind>(&t->Value)) trash = *tv;
            }
            writer = db::WriteResourceParentKey(store, hash_key, name, *v, unit.Key, trash, f.LMT);
            return;
          }
          case schema::Write::kContentHash:
            // An empty digest gets the empty writer: no hash field and no digest index entry is
            // written.
            writer = v->empty() ? db::EmptyWriter()
                                : db::WriteResourceHash(store, hash_key, name, unit.Key, *v, f.LMT);
            return;
          default:
            // Other string fields fall through to the resource-name case or to the generic
            // writers.
            break;
        }
        if constexpr (std::is_same_v<R, db::Resource>) {
          // A resource's name moves its parent's child-name index with it.
          if (def.name == db::fields::kName) {
            // The name writer is keyed by the unit key, not by the hash key.
            writer = db::WriteResourceName(store, unit.Key, *v, f.LMT);
            return;
          }
        }
      }
      if constexpr (std::is_same_v<T, std::optional<db::QuickEntry>>) {
        writer = db::WriteUserLastAccessEntry(store, hash_key, name, *v, f.LMT);
      } else if constexpr (std::is_same_v<T, std::vector<db::QuickEntry>>) {
        writer = db::WriteUserQuickEntries(store, hash_key, name, *v, f.LMT);
      } else if constexpr (db::HashFieldType<U>) {
        // A type that is neither entries nor a hash field type leaves no writer, and the caller
        // logs it as a wrong type.
        writer = db::WriteToHash(store, hash_key, name, *v, f.LMT);
      }
    }
  });
  if (!known) *why = NoWriter::kUnknownField;
  return writer;
}

// Saves the fields of `unit` (record type R) into hash `hash_key`; answers
// the unit of the fields written, or nullopt.
template <schema::HasSchema R>
std::optional<Unit> SaveFields(const base::Context& ctx, const db::DB& store,
                               const std::string& hash_key, const Unit& unit) {
  // Created lazily, so nullopt means no field changed anything.
  std::optional<Unit> written;
  for (const auto& f : unit.Fields) {
    log::Fields fields{{"unit.Name", unit.Name}, {"unit.Key", unit.Key}, {"field", f.Name}};
    // Defaults to kWrongType because FieldWriter sets `why` only on some paths.
    NoWriter why = NoWriter::kWrongType;
    auto writer = FieldWriter<R>(store, hash_key, unit, f, &why);
    if (!writer) {
      if (why == NoWriter::kUnknownField) {
        log::C(ctx, fields).Warnf("unknown how to write unit field to cache");
      } else {
        log::C(ctx, fields).Warnf("skip unit field whose value has the wrong type");
      }
      continue;
    }
    auto [n, err] = (*writer)(ctx);
    if (err) {
      log::C(ctx, fields, {{"error", err}}).Warnf("write unit field to cache failed");
      // One failing field does not stop the rest of the unit.
      continue;
    }
    // The writer ran but changed nothing, for example because the stored LMT was not older; such
    // fields are not reported as written.
    if (n < 1) continue;
    // The answer carries only the name, the key and the received copies of the fields that
    // changed.
    if (!written) written = Unit{unit.Name, unit.Key, {}, std::nullopt};
    written->Fields.push_back(f);
  }
  return written;
}

// Shared body of the user and resource loads. `exists_text` is formatted with the key and then the
// error; `key_field` names the key in the failure log.
template <schema::HasSchema R>
std::pair<bool, base::Error> LoadUnit(const base::Context& ctx, const db::DB& store, Unit* unit,
                                      std::string_view kind, std::string_view exists_text,
                                      std::string_view fail_text, const char* key_field) {
  if (unit == nullptr || unit->Key.empty()) {
    return {false, base::Error("outUnit must be not nil and Key must be not empty")};
  }
  // The kind is set before the existence check, so it is set even when the record is missing.
  unit->Name = std::string(kind);
  std::string hash_key =
      kind == kUserKind ? db::UserHashKey(unit->Key) : db::ResourceHashKey(unit->Key);
  auto [exists, err] = db::IsExistInHash(store, hash_key);
  if (err) {
    return {false, base::Error(fmt::format(fmt::runtime(exists_text), unit->Key, err))};
  }
  // A missing record leaves every field as it was, including its LMT.
  if (!exists) return {false, {}};
  std::vector<db::LedisReader> readers;
  // The readers hold pointers into unit->Fields, so that vector must not grow or shrink until the
  // composed read has run.
  for (auto& f : unit->Fields) readers.push_back(NewLedisReader(store, unit->Name, hash_key, &f));
  auto [n, read_err] = db::ComposeReadFromLedis(std::move(readers))(ctx);
  if (read_err) {
    log::C(ctx, {{"error", read_err}, {key_field, unit->Key}}).Errorf("{}", fail_text);
  }
  // Found is true even on a read error; fields read before the failure keep their new values.
  return {true, read_err};
}

}  // namespace

db::LedisReader NewLedisReader(db::DB store, std::string kind, std::string hash_key,
                               UnitField* field) {
  return [store = std::move(store), kind = std::move(kind), hash_key = std::move(hash_key),
          field](const base::Context& ctx) -> Result {
    // A field without a value is skipped. This is why PrintCompareFields copies values into the
    // unit it loads.
    if (field == nullptr || !field->HasValue()) return {0, {}};
    Result result{0, {}};
    // WithKind turns the kind string into its record type; an unknown kind leaves the result (0,
    // no error).
    unit_schema::WithKind(kind, [&](auto record) {
      result = ReadField<decltype(record)>(ctx, store, hash_key, field);
    });
    return result;
  };
}

std::pair<bool, base::Error> LoadUserToUnit(const base::Context& ctx, const db::DB& store,
                                            Unit* unit) {
  return LoadUnit<db::User>(ctx, store, unit, kUserKind,
                            "checks whether User:{} exists or not failed:{}",
                            "read user for repair failed", "userKey");
}

std::pair<bool, base::Error> LoadResourceToUnit(const base::Context& ctx, const db::DB& store,
                                                Unit* unit) {
  return LoadUnit<db::Resource>(ctx, store, unit, kResourceKind,
                                "checks whether resource:{} exists or not failed:{}",
                                "read resource for repair failed", "resKey");
}

std::pair<bool, base::Error> LoadToUnit(const base::Context& ctx, const db::DB& store, Unit* unit) {
  if (unit != nullptr && unit->Name == kUserKind) return LoadUserToUnit(ctx, store, unit);
  if (unit != nullptr && unit->Name == kResourceKind) return LoadResourceToUnit(ctx, store, unit);
  // A null unit fails with "<nil>" in place of the unit text.
  return {false, base::Errorf("unknown how to load unit:{}",
                              unit != nullptr ? String(*unit) : std::string("<nil>"))};
}

std::pair<std::vector<Unit>, base::Error> LoadSubResourcesToUnit(const base::Context& ctx,
                                                                 const db::DB& store,
                                                                 std::string_view parent_key,
                                                                 bool trashed) {
  auto [keys, err] = db::LoadSubResourceKeys(ctx, store, parent_key, trashed);
  if (err) return {{}, base::Errorf("LoadSubResourcesToUnit read sub keys failed:{}", err)};
  std::vector<Unit> units;
  for (const auto& key : keys) {
    Unit sub = NewResourceUnit(key);
    auto [found, load_err] = LoadResourceToUnit(ctx, store, &sub);
    // A child that is missing or fails to load is dropped without an error; each child starts from
    // a fresh resource unit, so its Subs is absent.
    if (found && !load_err) units.push_back(std::move(sub));
  }
  return {std::move(units), {}};
}

std::pair<bool, base::Error> LoadFullResourceToUnit(const base::Context& ctx, const db::DB& store,
                                                    Unit* unit) {
  auto [found, err] = LoadResourceToUnit(ctx, store, unit);
  if (err) {
    log::C(ctx, {{"error", err}, {"outUnit", unit != nullptr ? String(*unit) : "<nil>"}})
        .Errorf("LoadFullResourceToUnit failed");
    return {found, err};
  }
  // An absent Subs means the caller wants no children; a present one, even empty, asks for them,
  // and they are appended after what it already holds.
  if (!found || !unit->Subs) return {found, {}};
  for (bool trashed : {false, true}) {
    auto [subs, sub_err] = LoadSubResourcesToUnit(ctx, store, unit->Key, trashed);
    // On a trashed-set failure, the live children already appended stay in place and the answer is
    // still found with no error.
    if (sub_err) break;
    for (auto& s : subs) unit->Subs->push_back(std::move(s));
  }
  return {true, {}};
}

std::pair<std::optional<Unit>, base::Error> SaveUserUnit(const base::Context& ctx,
                                                         const db::DB& store, const Unit& unit) {
  // A unit without key writes nothing and is not an error.
  if (unit.Key.empty()) return {std::nullopt, {}};
  return {SaveFields<db::User>(ctx, store, db::UserHashKey(unit.Key), unit), {}};
}

std::pair<std::optional<Unit>, base::Error> SaveResourceUnit(const base::Context& ctx,
                                                             const db::DB& store,
                                                             const Unit& unit) {
  if (unit.Key.empty()) return {std::nullopt, {}};
  auto written = SaveFields<db::Resource>(ctx, store, db::ResourceHashKey(unit.Key), unit);
  if (unit.Subs) {
    for (const auto& sub : *unit.Subs) {
      auto [sub_written, err] = SaveResourceUnit(ctx, store, sub);
      if (err) {
        log::C(ctx, {{"error", err}, {"parent", unit.Key}, {"sub", sub.Key}})
            .Errorf("save sub resource failed");
        continue;
      }
      if (!sub_written) continue;
      // The parent entry is created even when its own fields wrote nothing, so a written child is
      // still reported under its parent's key.
      if (!written) written = Unit{unit.Name, unit.Key, {}, std::nullopt};
      if (!written->Subs) written->Subs.emplace();
      written->Subs->push_back(std::move(*sub_written));
    }
  }
  return {std::move(written), {}};
}

std::pair<std::optional<Unit>, base::Error> SaveUnit(const base::Context& ctx, const db::DB& store,
                                                     const Unit& unit) {
  // Checked before the kind, so a keyless unit of an unknown kind answers nullopt without error.
  if (unit.Key.empty()) return {std::nullopt, {}};
  if (unit.Name == kUserKind) return SaveUserUnit(ctx, store, unit);
  if (unit.Name == kResourceKind) return SaveResourceUnit(ctx, store, unit);
  return {std::nullopt, base::Errorf("unknown how to save unit:{}", String(unit))};
}

Compared CompareLMT(const base::Context& ctx, const db::DB& store, std::string_view hash_key,
                    const Unit& unit) {
  Compared out;
  for (const auto& f : unit.Fields) {
    if (!f.LMT) {
      log::C(ctx, {{"field", f.Name}}).Warnf("repair on field.LMT is nil");
      continue;
    }
    // Starts from the zero time, so a field never stored compares as zero: any later received LMT
    // lands in old_fields.
    db::OptTime local = base::Time{};
    if (auto err = db::ReadLMT(ctx, store, hash_key, f.Name, &local)) {
      log::C(ctx, {{"error", err}, {"field", f.Name}}).Errorf("repair read local lmt failed");
      // A field whose stored LMT cannot be read is left out of both lists.
      continue;
    }
    if (*f.LMT == *local) continue;
    // With a stored LMT of 1000, a received 1001 goes to old_fields and 999 to diff_fields; values
    // are never compared.
    if (f.LMT->After(*local)) {
      out.old_fields.push_back(f);
    } else {
      out.diff_fields.push_back(f);
    }
  }
  return out;
}

void PrintCompareFields(const base::Context& ctx, const db::DB& store, std::string_view hash_key,
                        const Unit& unit) {
  (void)hash_key;  // the record is found by the unit's kind and key
  if (unit.Fields.empty()) return;
  Unit stored{unit.Name, unit.Key, {}, std::nullopt};
  for (const auto& f : unit.Fields)
    stored.Fields.push_back(UnitField{f.Name, f.Value, base::Time{}});
  auto [found, err] = LoadToUnit(ctx, store, &stored);
  // A load error is logged, and printing still goes on with whatever was loaded.
  if (err) {
    log::C(ctx, {{"error", err}, {"unit", String(unit)}})
        .Errorf("PrintCompareFields load data failed");
  }
  // The load neither adds nor reorders fields, so index i names the same field on both sides.
  for (std::size_t i = 0; i < unit.Fields.size(); ++i) {
    log::C(ctx).Infof("i:{}, store.Field:{} ------- unit.Field:{}", i, FieldText(stored.Fields[i]),
                      FieldText(unit.Fields[i]));
  }
}

}  // namespace velmor::repair
