// Resource: one node of a user's folder tree (a directory or a file), with
// its JSON form and comparisons.
//
// A resource is stored field by field in the hash "res|" + Key (see
// resource_store.h), each field with its own last-modify time, and filed in
// its parent's set of live or trashed children. File content is stored once
// per SHA-1 digest and shared by every file resource with that digest.
// Trashing is one-way: a trashed resource is never written again by a save.
//
// JSON form: the member names below as keys; empty, zero and absent values
// left out; times as RFC 3339 text with nanoseconds; SubResources as a
// nested list.
//
// Thread-safety: value types; distinct objects may be used concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time_text.h"
#include "db/kinds.h"

namespace velmor::db {

struct Resource;

// Called once for each resource that a trash operation moves to the trash.
using OnTrashedFunc = std::function<void(const Resource&)>;

struct Resource {
  std::string Key;        // version 1 UUID text; never changes
  std::string ParentKey;  // the containing directory; empty for a home directory
  std::string Name;       // name within the parent; "/" for a home directory
  std::string Desc;
  std::int64_t Size = 0;  // content length of a file; 0 for directories
  std::string Hash;       // lower-case hex SHA-1 of a file's content; empty for directories
  std::optional<base::Time> CreateTime;
  ResourceKind Kind = ResourceKind::kUnset;
  TrashKind Trash = TrashKind::kUnset;
  std::optional<base::Time> LastModifyTime;  // the latest LMT of the record's fields
  std::vector<Resource> SubResources;        // children, when a load or save says so

  // SaveResource into the raw store with the current time as the LMT.
  base::Error Save(const base::Context& ctx) const;

  // LoadResource from the raw store, then SubResources = the live children.
  base::Error Load(const base::Context& ctx, std::string_view key);

  // SetResourceAsTrash(raw store, ParentKey, Key, now, on_trashed).
  base::Error SetAsTrash(const base::Context& ctx, const OnTrashedFunc& on_trashed) const;

  // SetResourceRelate(raw store, ParentKey, Key, Trash).
  base::Error SetParentRelate(const base::Context& ctx) const;

  // The JSON form.
  std::string String() const;

  // Compares Key, ParentKey, Name, Desc, Size, Hash, CreateTime, Kind,
  // Trash, LastModifyTime (times as instants), then the children with
  // SubResourcesEqual. The first field difference is logged at warning level
  // as "res equal false by <field>" with the fields "p.<field>" and
  // "o.<field>".
  bool Equal(const Resource& other) const;

  // The members in record order, for "%+v" and the RPC class shape.
  auto Fields() const {
    return std::make_tuple(
        base::Field("Key", Key), base::Field("ParentKey", ParentKey), base::Field("Name", Name),
        base::Field("Desc", Desc), base::Field("Size", Size), base::Field("Hash", Hash),
        base::Field("CreateTime", CreateTime), base::Field("Kind", Kind),
        base::Field("Trash", Trash), base::Field("LastModifyTime", LastModifyTime),
        base::Field("SubResources", SubResources));
  }
};

// Equal when both lists have the same length and equal resources after a
// stable sort by Key in descending byte order (the lists themselves are not
// changed). A pairwise difference is logged at warning level as "res equal
// false by SubResourcesEqual" with the fields "a.Name", "b.Name" and "i".
bool SubResourcesEqual(std::vector<Resource> a, std::vector<Resource> b);

// JSON conversions (nlohmann ADL hooks). from_json throws on a value of the
// wrong type; ResourceFromJson is the non-throwing form.
void to_json(nlohmann::json& j, const Resource& res);
void to_json(nlohmann::ordered_json& j, const Resource& res);
void from_json(const nlohmann::json& j, Resource& res);
void from_json(const nlohmann::ordered_json& j, Resource& res);

// Decodes the JSON text of a resource; fails with the decoder's error text.
std::pair<Resource, base::Error> ResourceFromJson(std::string_view text);

}  // namespace velmor::db
