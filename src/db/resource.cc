/*
 * Implements the text form and comparison of a resource through its field table, plus the
 * comparison of child lists, which ignores their order and which that table names for
 * SubResources.
 */
#include "db/resource.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace velmor::db {

std::string Resource::String() const {
  return schema::ToJson(*this, true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Resource::Equal(const Resource& other) const {
  return schema::Equal(*this, other);
}

bool SubResourcesEqual(const std::vector<Resource>& x, const std::vector<Resource>& y) {
  if (x.size() != y.size()) return false;
  std::vector<Resource> a = x;
  std::vector<Resource> b = y;
  // Sorting both copies by Key pairs children whatever their list order; the stable sort keeps
  // children with equal keys in their first order.
  auto by_key_desc = [](const Resource& l, const Resource& r) { return l.Key > r.Key; };
  std::stable_sort(a.begin(), a.end(), by_key_desc);
  std::stable_sort(b.begin(), b.end(), by_key_desc);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) {
      log::With({{"a.Name", a[i].Name}, {"b.Name", b[i].Name}, {"i", i}})
          .Warnf("res equal false by SubResourcesEqual");
      return false;
    }
  }
  return true;
}

}  // namespace velmor::db
