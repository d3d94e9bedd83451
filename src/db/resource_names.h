// The child-name index: the names of each directory's live children, so a
// name-clash check reads the entries of one name instead of every child.
//
//   "res|names|" + parent key     set: NameTag(name) + child key for each
//                                 member of "res|subs|" + parent key, named
//                                 by the child's stored "Name" ("" while it
//                                 has no record); plus the member "built"
//                                 once the set covers the whole child set
//   "res|names.of|" + child key   set: NameTag(parent key) + name for each
//                                 entry the child has above, so a new name
//                                 reaches every entry and a child leaving a
//                                 set finds the entry it had there
//
// NameTag(text) is the decimal byte length of text, ":" and text, so an
// entry splits into name and key whatever bytes they hold, and the entries
// of one name share the prefix NameTag(name). Names match as the clash
// checks compare them: byte for byte, case included.
//
// Both are sets, and no other set key starts with "res|names": a hash under
// "res|" could meet a resource hash, whose key a peer may choose. The index
// is local to this node: it is never replicated, never part of a unit or
// an announcement.
//
// The resource store keeps the index in the same write batch as the child
// set and the "Name" field it follows (the Index*/Reindex* calls below run
// inside those batches), so the two cannot drift apart, whatever crash or
// failure falls between two operations. A directory's index is kept only
// once built: a store written before the index has none, and the first read
// of a directory's names builds it from the child set in one batch.
//
// Thread-safety: as the store; every function may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"

namespace velmor::db {

// ---- Inside the resource store's write batches ----

// `child` is in the live set of `parent` (just added, or added again):
// gives it one entry under its stored name. Nothing while `parent`'s index
// is not built.
base::Error IndexLiveChild(Batch& batch, std::string_view parent, std::string_view child);

// `child` left the live set of `parent`: drops its entry there.
base::Error UnindexLiveChild(Batch& batch, std::string_view parent, std::string_view child);

// The stored name of `child` is now `name`: moves each of its entries.
base::Error ReindexChildName(Batch& batch, std::string_view child, std::string_view name);

// ---- Reads (each builds the index of `parent` first when it has none) ----

// The keys of the live children of `parent` named exactly `name`, in byte
// order.
std::pair<std::vector<std::string>, base::Error> LiveChildrenNamed(const DB& store,
                                                                   std::string_view parent,
                                                                   std::string_view name);

// The names of the live children of `parent` (one per child, sorted).
std::pair<std::vector<std::string>, base::Error> LiveChildNames(const DB& store,
                                                                std::string_view parent);

// One entry of a directory's index.
struct IndexedName {
  std::string name;
  std::string key;

  bool operator==(const IndexedName&) const = default;
  auto operator<=>(const IndexedName&) const = default;
};

// The entries of `parent`'s index as stored (nothing is built), and whether
// it is built. For checks and tests.
struct NameIndex {
  bool built = false;
  std::vector<IndexedName> entries;
};
std::pair<NameIndex, base::Error> ReadNameIndex(const DB& store, std::string_view parent);

// Compares `parent`'s index with its live child set and each child's
// stored name, and each entry with the child's own list of entries. No
// error when they agree (an index not built has nothing to disagree
// with); else one line per difference. Reads are not one snapshot: for
// checks while nothing writes (tests, diagnostics).
base::Error VerifyNameIndex(const DB& store, std::string_view parent);

}  // namespace velmor::db
