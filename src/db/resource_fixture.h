// Resource records for the store's tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/time_text.h"
#include "db/resource.h"

namespace velmor::db::fixture {

// A time `sec` seconds after the Unix epoch.
inline base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec, 0);
}

// A live directory record created at T(100).
inline Resource Dir(std::string key, std::string parent, std::string name) {
  Resource r;
  r.Key = std::move(key);
  r.ParentKey = std::move(parent);
  r.Name = std::move(name);
  r.Kind = ResourceKind::kDir;
  r.Trash = TrashKind::kLive;
  r.CreateTime = T(100);
  return r;
}

}  // namespace velmor::db::fixture
