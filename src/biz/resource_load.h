// One read of a resource and its children that serves both a lookup's
// answer and the announcement the lookup makes: the record's hash and
// every child's (live and trashed) are read in one pass of the store, then
// decoded into the answer (the record with its live children) and into
// the replication unit that the replication would have loaded itself
// (repair::LoadFullResourceToUnit: the same fields, values, LMTs and
// children, so the same bytes go out).
//
// Thread-safety: plain data and pure functions over one read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conduct/repair/unit.h"
#include "db/resource.h"
#include "db/store.h"

namespace velmor::biz {

// The stored fields of a resource and of its children, as read.
struct StoredTree {
  std::string key;
  std::vector<db::FieldValue> record;  // empty: no record
  std::vector<std::string> live_keys;
  std::vector<std::vector<db::FieldValue>> live;  // one per live key
  std::vector<std::string> trashed_keys;
  std::vector<std::vector<db::FieldValue>> trashed;  // one per trashed key
};

// Reads `key`'s hash and its children's. `with_trashed` reads the trashed
// children too (the announcement carries them). Failures as
// db::LoadSubResources and db::LoadResource.
std::pair<StoredTree, base::Error> ReadTree(const db::DB& store, const std::string& key,
                                            bool with_trashed);

// The record with its live children, as db::LoadResource and then
// db::LoadSubResources give them (a missing record: an empty resource
// without children).
std::pair<db::Resource, base::Error> TreeWithLiveChildren(const base::Context& ctx,
                                                          const StoredTree& tree);

// The announcement unit of the record with its children (live, then
// trashed), as repair::LoadFullResourceToUnit builds it; none when the
// record is missing or one of its own fields does not decode (the caller
// then leaves the announcement to the replication, which reports it). A
// child that does not decode is left out, as there.
std::optional<repair::Unit> TreeUnit(const base::Context& ctx, const StoredTree& tree);

}  // namespace velmor::biz
