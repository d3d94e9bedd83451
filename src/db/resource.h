// Resource: one node of a user's folder tree (a directory or a file), with
// its JSON form and comparisons.
//
// A resource is plain data. It is stored field by field in the hash
// "res|" + Key (see resource_store.h; its field table SchemaOf<Resource>
// below is the one list of its fields), each field with its own last-modify time, and filed in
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
#include "db/field_names.h"
#include "db/record_schema.h"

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

  // The JSON form.
  std::string String() const;

  // Compares Key, ParentKey, Name, Desc, Size, Hash, CreateTime, Kind,
  // Trash, LastModifyTime (times as instants), then the children with
  // SubResourcesEqual. The first field difference is logged at warning level
  // as "res equal false by <field>" with the fields "p.<field>" and
  // "o.<field>".
  bool Equal(const Resource& other) const;

  // The members in record order, for "%+v".
  auto Fields() const;
};

// Equal when both lists have the same length and equal resources after a
// stable sort by Key in descending byte order (the lists themselves are not
// changed). A pairwise difference is logged at warning level as "res equal
// false by SubResourcesEqual" with the fields "a.Name", "b.Name" and "i".
bool SubResourcesEqual(const std::vector<Resource>& a, const std::vector<Resource>& b);

// The one field table of a resource: record order, store layout (see
// resource_store.h), JSON keys, comparison and printing all come from here.
// "Key" and "Kind" carry companions but do not count towards
// "LastModifyTime".
template <>
struct schema::SchemaOf<Resource> {
  using W = schema::Write;
  static constexpr auto value = schema::MakeSchema(
      "Resource", "res",
      schema::Def(fields::kKey, &Resource::Key).OutOfTopLmt(),
      schema::Def(fields::kParentKey, &Resource::ParentKey, W::kParentKey),
      schema::Def(fields::kName, &Resource::Name),
      schema::Def(fields::kDesc, &Resource::Desc),
      schema::Def(fields::kSize, &Resource::Size),
      schema::Def(fields::kHash, &Resource::Hash, W::kContentHash),
      schema::Def(fields::kCreateTime, &Resource::CreateTime),
      schema::Def(fields::kKind, &Resource::Kind).OutOfTopLmt(),
      schema::Def(fields::kTrash, &Resource::Trash),
      schema::Def(fields::kLastModifyTime, &Resource::LastModifyTime, W::kTopLmt).NoLmt(),
      schema::Def(fields::kSubResources, &Resource::SubResources, W::kNone)
          .NoLmt()
          .ComparedBy(SubResourcesEqual, true));
};

inline auto Resource::Fields() const {
  return schema::PrintFields(*this);
}

// Decodes the JSON text of a resource; fails with the decoder's error text.
inline std::pair<Resource, base::Error> ResourceFromJson(std::string_view text) {
  return RecordFromJson<Resource>(text);
}

}  // namespace velmor::db
