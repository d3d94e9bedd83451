// Units and the store: loading a unit from a record's hash, saving a unit
// into it with the writer each field needs, and comparing a received unit
// with the store field by field by LMT.
//
// Fields are read and written by name through the record schemas: a name
// the unit's kind does not define is never read and never written (logged
// "unknown how to write unit field to cache"), and a value whose type is
// not its field's is skipped with a warning while the other fields go on.
// Every LMT-guarded write compares and writes in one atomic store step, so
// concurrent repairs of one record settle on the newest LMT per field.
//
// Thread-safety: the functions keep no state; the store may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conduct/repair/unit.h"
#include "db/field.h"
#include "db/store.h"

namespace velmor::repair {

// A deferred read of field `field->Name` of hash `hash_key` into `*field`:
// value and LMT from the store, by the field's schema type for `kind`. A
// field with no value set, or a name `kind` does not define, reads nothing
// (count 0). The LMT starts from the zero time, so a missing companion
// reads as "never modified". `field` must outlive the read.
db::LedisReader NewLedisReader(db::DB store, std::string kind, std::string hash_key,
                               UnitField* field);

// Fills the fields of a user (resource) unit from hash "user|" + Key
// ("res|" + Key) and sets its kind. A missing hash answers (false, no
// error) and leaves the unit as it was. Failures: "outUnit must be not nil
// and Key must be not empty", "checks whether User:K exists or not
// failed:E" ("checks whether resource:K exists or not failed:E"), or the
// first field read error (logged "read user for repair failed" / "read
// resource for repair failed").
std::pair<bool, base::Error> LoadUserToUnit(const base::Context& ctx, const db::DB& store,
                                            Unit* unit);
std::pair<bool, base::Error> LoadResourceToUnit(const base::Context& ctx, const db::DB& store,
                                                Unit* unit);
// Dispatches on the unit's kind; another kind fails with "unknown how to
// load unit:%+v".
std::pair<bool, base::Error> LoadToUnit(const base::Context& ctx, const db::DB& store, Unit* unit);

// One loaded resource unit per child key of `parent_key`'s live (or
// trashed) set, in the store's order; children that are not found or fail
// to load are left out. Their Subs stay absent. Failure: "LoadSubResourcesToUnit
// read sub keys failed:E".
std::pair<std::vector<Unit>, base::Error> LoadSubResourcesToUnit(const base::Context& ctx,
                                                                 const db::DB& store,
                                                                 std::string_view parent_key,
                                                                 bool trashed);

// Loads a resource unit and, when found and its Subs is present, appends
// its live and then its trashed children. A failure to load the resource
// is logged "LoadFullResourceToUnit failed" and returned; a failure to load
// the children ends with what was gathered.
std::pair<bool, base::Error> LoadFullResourceToUnit(const base::Context& ctx, const db::DB& store,
                                                    Unit* unit);

// Writes a unit's fields into its record, each with its LMT through the
// writer its schema field needs (e-mail binding, entries, parent sets,
// digest set, recomputed LastModifyTime, or the plain LMT-guarded write),
// and saves its children the same way. Answers the unit of what was
// written (nullopt when nothing was). A unit without key writes nothing;
// another kind fails with "unknown how to save unit:%+v". Field failures
// are logged and skipped.
std::pair<std::optional<Unit>, base::Error> SaveUnit(const base::Context& ctx, const db::DB& store,
                                                     const Unit& unit);
std::pair<std::optional<Unit>, base::Error> SaveUserUnit(const base::Context& ctx,
                                                         const db::DB& store, const Unit& unit);
std::pair<std::optional<Unit>, base::Error> SaveResourceUnit(const base::Context& ctx,
                                                             const db::DB& store, const Unit& unit);

// The fields of a received unit whose LMT is later than the stored one
// (old: to write here) and earlier (diff: to send back). Equal LMTs and
// fields without LMT are left out; a missing stored LMT is the zero time.
struct Compared {
  std::vector<UnitField> old_fields;
  std::vector<UnitField> diff_fields;
};
Compared CompareLMT(const base::Context& ctx, const db::DB& store, std::string_view hash_key,
                    const Unit& unit);

// Logs, at info level, the stored value of each field beside the unit's,
// one line per field; password values are never written.
void PrintCompareFields(const base::Context& ctx, const db::DB& store, std::string_view hash_key,
                        const Unit& unit);

}  // namespace velmor::repair
