#include "db/resource.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "db/ledis.h"
#include "db/record_json.h"
#include "db/resource_store.h"
#include "log/log.h"

namespace velmor::db {

namespace {

void LogResourceDiff(std::string_view field, log::Value mine, log::Value other) {
  log::With(
      {{"p." + std::string(field), std::move(mine)}, {"o." + std::string(field), std::move(other)}})
      .Warnf("res equal false by {}", field);
}

template <typename J>
J ResourceJson(const Resource& res) {
  using namespace record_json;
  J j = J::object();
  PutText(j, "Key", res.Key);
  PutText(j, "ParentKey", res.ParentKey);
  PutText(j, "Name", res.Name);
  PutText(j, "Desc", res.Desc);
  PutNumber(j, "Size", res.Size);
  PutText(j, "Hash", res.Hash);
  PutTime(j, "CreateTime", res.CreateTime);
  PutNumber(j, "Kind", res.Kind);
  PutNumber(j, "Trash", res.Trash);
  PutTime(j, "LastModifyTime", res.LastModifyTime);
  if (!res.SubResources.empty()) {
    J list = J::array();
    for (const auto& sub : res.SubResources) list.push_back(ResourceJson<J>(sub));
    j["SubResources"] = std::move(list);
  }
  return j;
}

template <typename J>
void DecodeResource(const J& j, Resource& res) {
  using namespace record_json;
  constexpr std::string_view kRecord = "Resource";
  RequireObject(j, kRecord);
  GetText(j, kRecord, "Key", &res.Key);
  GetText(j, kRecord, "ParentKey", &res.ParentKey);
  GetText(j, kRecord, "Name", &res.Name);
  GetText(j, kRecord, "Desc", &res.Desc);
  GetNumber(j, kRecord, "Size", &res.Size);
  GetText(j, kRecord, "Hash", &res.Hash);
  GetTime(j, kRecord, "CreateTime", &res.CreateTime);
  GetNumber(j, kRecord, "Kind", &res.Kind);
  GetNumber(j, kRecord, "Trash", &res.Trash);
  GetTime(j, kRecord, "LastModifyTime", &res.LastModifyTime);
  if (auto it = j.find("SubResources"); it != j.end()) {
    if (it->is_null()) {
      res.SubResources.clear();
    } else {
      if (!it->is_array()) TypeError(kRecord, "SubResources", "[]Resource", it->type_name());
      std::vector<Resource> subs(it->size());
      for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_null()) DecodeResource((*it)[i], subs[i]);
      }
      res.SubResources = std::move(subs);
    }
  }
}

}  // namespace

base::Error Resource::Save(const base::Context& ctx) const {
  return SaveResource(ctx, RawStore(), this, base::Time::Now()).second;
}

base::Error Resource::Load(const base::Context& ctx, std::string_view key) {
  DB raw = RawStore();
  if (auto err = LoadResource(ctx, raw, key, this)) return err;
  auto [subs, err] = LoadSubResources(ctx, raw, key);
  if (err) return err;
  SubResources = std::move(subs);
  return {};
}

base::Error Resource::SetAsTrash(const base::Context& ctx, const OnTrashedFunc& on_trashed) const {
  return SetResourceAsTrash(ctx, RawStore(), ParentKey, Key, base::Time::Now(), on_trashed);
}

base::Error Resource::SetParentRelate(const base::Context& ctx) const {
  return SetResourceRelate(ctx, RawStore(), ParentKey, Key, Trash).second;
}

std::string Resource::String() const {
  return ResourceJson<nlohmann::ordered_json>(*this).dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
}

bool Resource::Equal(const Resource& other) const {
  auto differ = [](std::string_view field, log::Value mine, log::Value theirs) {
    LogResourceDiff(field, std::move(mine), std::move(theirs));
    return false;
  };
  if (Key != other.Key) return differ("Key", Key, other.Key);
  if (ParentKey != other.ParentKey) return differ("ParentKey", ParentKey, other.ParentKey);
  if (Name != other.Name) return differ("Name", Name, other.Name);
  if (Desc != other.Desc) return differ("Desc", Desc, other.Desc);
  if (Size != other.Size) return differ("Size", Size, other.Size);
  if (Hash != other.Hash) return differ("Hash", Hash, other.Hash);
  if (!record_json::SameOptTime(CreateTime, other.CreateTime)) {
    return differ("CreateTime", record_json::OptTimeText(CreateTime),
                  record_json::OptTimeText(other.CreateTime));
  }
  if (Kind != other.Kind) {
    return differ("Kind", static_cast<int>(Kind), static_cast<int>(other.Kind));
  }
  if (Trash != other.Trash) {
    return differ("Trash", static_cast<int>(Trash), static_cast<int>(other.Trash));
  }
  if (!record_json::SameOptTime(LastModifyTime, other.LastModifyTime)) {
    return differ("LastModifyTime", record_json::OptTimeText(LastModifyTime),
                  record_json::OptTimeText(other.LastModifyTime));
  }
  return SubResourcesEqual(SubResources, other.SubResources);
}

bool SubResourcesEqual(std::vector<Resource> a, std::vector<Resource> b) {
  if (a.size() != b.size()) return false;
  auto by_key_desc = [](const Resource& x, const Resource& y) { return x.Key > y.Key; };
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

void to_json(nlohmann::json& j, const Resource& res) {
  j = ResourceJson<nlohmann::json>(res);
}
void to_json(nlohmann::ordered_json& j, const Resource& res) {
  j = ResourceJson<nlohmann::ordered_json>(res);
}
void from_json(const nlohmann::json& j, Resource& res) {
  DecodeResource(j, res);
}
void from_json(const nlohmann::ordered_json& j, Resource& res) {
  DecodeResource(j, res);
}

std::pair<Resource, base::Error> ResourceFromJson(std::string_view text) {
  Resource res;
  try {
    DecodeResource(nlohmann::json::parse(text), res);
  } catch (const std::exception& e) {
    return {Resource{}, base::Error(e.what())};
  }
  return {std::move(res), {}};
}

}  // namespace velmor::db
