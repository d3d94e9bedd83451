// The Hprose form of a resource in RPC answers: an object of class
// "Resource" with the members key, parentKey, name, desc, size, hash,
// createTime, kind, trash, lastModifyTime and subResources (every member
// sent; absent and zero times as null, kinds as integers). Names, order and
// copying come from the resource's schema (apisvr/record_wire.h); the
// struct below only gives the members their C++ names.
//
// Thread-safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apisvr/record_wire.h"
#include "db/resource.h"

namespace velmor::apisvr {

struct ResourceWire {
  std::string key;
  std::string parentKey;
  std::string name;
  std::string desc;
  std::int64_t size = 0;
  std::string hash;
  std::optional<hprose::DateTime> createTime;
  std::int8_t kind = 0;
  std::int8_t trash = 0;
  std::optional<hprose::DateTime> lastModifyTime;
  std::vector<ResourceWire> subResources;

  using Record = db::Resource;
  static constexpr auto SchemaMembers() {
    using W = ResourceWire;
    return std::make_tuple(&W::key, &W::parentKey, &W::name, &W::desc, &W::size, &W::hash,
                           &W::createTime, &W::kind, &W::trash, &W::lastModifyTime,
                           &W::subResources);
  }
};

// The wire form of `res` with its SubResources.
ResourceWire ToWire(const db::Resource& res);
std::vector<ResourceWire> ToWire(const std::vector<db::Resource>& list);

}  // namespace velmor::apisvr
