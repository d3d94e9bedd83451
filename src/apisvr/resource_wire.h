// The Hprose form of a resource in RPC answers: an object of class
// "Resource" with the members key, parentKey, name, desc, size, hash,
// createTime, kind, trash, lastModifyTime and subResources (every member
// sent; absent times as null, kinds as integers).
//
// Thread-safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apisvr/hprose/convert.h"
#include "base/time_text.h"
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

  static constexpr std::string_view kHproseClass = "Resource";
  static auto HproseMembers() {
    return std::make_tuple(
        hprose::Member("key", &ResourceWire::key),
        hprose::Member("parentKey", &ResourceWire::parentKey),
        hprose::Member("name", &ResourceWire::name), hprose::Member("desc", &ResourceWire::desc),
        hprose::Member("size", &ResourceWire::size), hprose::Member("hash", &ResourceWire::hash),
        hprose::Member("createTime", &ResourceWire::createTime),
        hprose::Member("kind", &ResourceWire::kind),
        hprose::Member("trash", &ResourceWire::trash),
        hprose::Member("lastModifyTime", &ResourceWire::lastModifyTime),
        hprose::Member("subResources", &ResourceWire::subResources));
  }
};

// The Hprose date-time of a record time (UTC); absent stays absent.
std::optional<hprose::DateTime> WireTime(const std::optional<base::Time>& t);

// The wire form of `res` with its SubResources.
ResourceWire ToWire(const db::Resource& res);
std::vector<ResourceWire> ToWire(const std::vector<db::Resource>& list);

}  // namespace velmor::apisvr
