/*
 * Turns db::Resource records into their Hprose wire form. ToWire copies each field, sends the two
 * kinds as integers and converts both times through WireTime. It recurses into SubResources, so a
 * tree goes out with its nesting intact.
 */
#include "apisvr/resource_wire.h"

#include <chrono>

namespace velmor::apisvr {

std::optional<hprose::DateTime> WireTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  // system_clock counts nanoseconds in 64 bits: about the years 1678..2261.
  constexpr std::int64_t kLimit = 9'000'000'000;
  // Whole seconds up to 9,000,000,000 times 1e9 stay below the int64 nanosecond limit of about
  // 9.22e18, so the cast below cannot overflow; a time beyond that is sent as absent.
  if (t->sec < -kLimit || t->sec > kLimit) return std::nullopt;
  auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                  std::chrono::system_clock::duration>(
      std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec)));
  return hprose::DateTime::FromTimePoint(tp, true);
}

ResourceWire ToWire(const db::Resource& res) {
  ResourceWire w;
  w.key = res.Key;
  w.parentKey = res.ParentKey;
  w.name = res.Name;
  w.desc = res.Desc;
  w.size = res.Size;
  w.hash = res.Hash;
  w.createTime = WireTime(res.CreateTime);
  w.kind = static_cast<std::int8_t>(res.Kind);
  w.trash = static_cast<std::int8_t>(res.Trash);
  w.lastModifyTime = WireTime(res.LastModifyTime);
  w.subResources = ToWire(res.SubResources);
  return w;
}

std::vector<ResourceWire> ToWire(const std::vector<db::Resource>& list) {
  std::vector<ResourceWire> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(ToWire(r));
  return out;
}

}  // namespace velmor::apisvr
