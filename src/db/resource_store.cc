#include "db/resource_store.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>

#include "log/log.h"

namespace velmor::db {

namespace {

using Result = std::pair<std::int64_t, base::Error>;

std::string SubsKey(std::string_view parent_key) {
  return "res|subs|" + std::string(parent_key);
}
std::string TrashSubsKey(std::string_view parent_key) {
  return "res|subs.trash|" + std::string(parent_key);
}
std::string DigestKey(std::string_view digest) {
  return "res|hash|" + std::string(digest);
}

// Whether `t` is strictly later than the stored companion `text`; a
// companion that does not parse is logged and answers false.
bool IsLaterThanText(const base::Context& ctx, std::string_view hash_key, const base::Time& t,
                     std::string_view text) {
  return IsNewerThanStored(ctx, hash_key, LmtField("Trash"), text, t);
}

// Saves `children` from the last to the first (see WriteSubResources).
Result SaveChildren(const base::Context& ctx, const DB& store,
                    const std::vector<Resource>& children, const OptTime& lmt) {
  std::int64_t total = 0;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    const Resource& sub = *it;
    if (sub.Key == sub.ParentKey) {
      log::C(ctx, {{"parent.Key", sub.ParentKey}, {"sub.Key", sub.Key}})
          .Errorf("sub resource is the same as parent");
      continue;
    }
    auto [n, err] = SaveResource(ctx, store, &sub, lmt);
    total += n;
    if (err) {
      return {total, base::Errorf("SaveResource sub failed:{}, parent:{}, sub:{}, name:{}", err,
                                  sub.ParentKey, sub.Key, sub.Name)};
    }
  }
  return {total, {}};
}

std::pair<std::vector<Resource>, base::Error> LoadSubs(const base::Context& ctx, const DB& store,
                                                       std::string_view key, bool in_trash) {
  auto [keys, err] = LoadSubResourceKeys(ctx, store, key, in_trash);
  if (err) return {{}, err};
  std::vector<Resource> subs(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto load_err = LoadResource(ctx, store, keys[i], &subs[i])) {
      return {{}, base::Errorf("QuerySubResources get sub[{}]:{} failed:{}", i, keys[i], load_err)};
    }
  }
  return {std::move(subs), {}};
}

}  // namespace

std::string ResourceHashKey(std::string_view res_key) {
  return "res|" + std::string(res_key);
}

std::pair<std::int64_t, base::Error> SaveResource(const base::Context& ctx, const DB& store,
                                                  const Resource* res, const OptTime& lmt) {
  if (res == nullptr) return {0, {}};
  std::string key = ResourceHashKey(res->Key);
  if (IsTrash(store, key, "Trash") == TrashKind::kTrashed) {
    log::C(ctx).Warnf("resource:{} is marked trash already, can't modify", res->Key);
    return {0, {}};
  }
  // Every field of the hash goes in one atomic write; then the sets the
  // parent key and the digest file the resource in, the computed latest
  // LMT and the children.
  std::int64_t total = 0;
  base::Error err;
  std::tie(total, err) = WriteNewerFields(ctx, store, key, schema::HashWrites(*res, lmt));
  schema::ForEachField<Resource>([&](const auto& def) {
    if (err) return;
    const auto& value = res->*def.member;
    using T = std::remove_cvref_t<decltype(value)>;
    std::int64_t n = 0;
    if constexpr (std::is_same_v<T, std::string>) {
      if (def.write == schema::Write::kParentKey) {
        std::tie(n, err) = SetResourceRelate(ctx, store, value, res->Key, res->Trash);
      } else if (def.write == schema::Write::kContentHash && !value.empty()) {
        std::tie(n, err) = store.SAdd(DigestKey(value), {res->Key});
      }
    } else if constexpr (std::is_same_v<T, OptTime>) {
      if (def.write == schema::Write::kTopLmt) {
        std::tie(n, err) = WriteResourceTopLMT(store, key, std::string(def.name))(ctx);
      }
    } else if constexpr (std::is_same_v<T, std::vector<Resource>>) {
      std::tie(n, err) = SaveChildren(ctx, store, value, lmt);
    }
    total += n;
  });
  if (err) return {total, base::Errorf("SaveResource failed:{}", err)};
  return {total, {}};
}

LedisWriter WriteResourceParentKey(DB store, std::string hash_key, std::string field,
                                   std::string parent_key, std::string res_key, TrashKind trash,
                                   OptTime lmt) {
  LedisWriter write_field =
      WriteToHash(store, std::move(hash_key), std::move(field), parent_key, lmt);
  return [store = std::move(store), write_field = std::move(write_field),
          parent_key = std::move(parent_key), res_key = std::move(res_key),
          trash](const base::Context& ctx) -> Result {
    auto [n, err] = write_field(ctx);
    if (err) return {n, err};
    auto [moved, relate_err] = SetResourceRelate(ctx, store, parent_key, res_key, trash);
    return {n + moved, relate_err};
  };
}

LedisWriter WriteResourceHash(DB store, std::string hash_key, std::string field,
                              std::string res_key, std::string digest, OptTime lmt) {
  if (digest.empty()) return EmptyWriter();
  LedisWriter write_field = WriteToHash(store, std::move(hash_key), std::move(field), digest, lmt);
  return
      [store = std::move(store), write_field = std::move(write_field), res_key = std::move(res_key),
       digest = std::move(digest)](const base::Context& ctx) -> Result {
        auto [n, err] = write_field(ctx);
        if (err) return {n, err};
        auto [added, add_err] = store.SAdd(DigestKey(digest), {res_key});
        return {n + added, add_err};
      };
}

LedisWriter WriteResourceTopLMT(DB store, std::string hash_key, std::string field) {
  return [store = std::move(store), hash_key = std::move(hash_key),
          field = std::move(field)](const base::Context& ctx) -> Result {
    std::vector<std::string> companions;
    schema::ForEachField<Resource>([&](const auto& def) {
      if (def.lmt && def.top_lmt) companions.push_back(LmtField(def.name));
    });
    base::Error parse_err;
    // Read and written in one atomic step, so the value always reflects
    // the companions as they stand, whatever other writers do meanwhile.
    auto decide = [&](const std::vector<std::string>& stored) {
      base::Time latest;  // the zero time stands in for a missing companion
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i].empty()) continue;
        auto [t, err] = base::Time::Parse(stored[i]);
        if (err) {
          log::C(ctx).Errorf("read key:{}, field:{}, parse it's last modify time failed:{}",
                             hash_key, companions[i], err);
          parse_err = err;
          return HashChange{};
        }
        if (t.After(latest)) latest = t;
      }
      return HashChange{{{field, latest.Format()}}, {}};
    };
    if (auto err = store.HUpdate(hash_key, companions, decide)) {
      return {0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    }
    if (parse_err) return {0, parse_err};
    return {1, {}};
  };
}

LedisWriter WriteSubResources(DB store, std::vector<Resource> children, OptTime lmt) {
  if (children.empty()) return EmptyWriter();
  auto shared = std::make_shared<const std::vector<Resource>>(std::move(children));
  return [store = std::move(store), shared, lmt](const base::Context& ctx) {
    return SaveChildren(ctx, store, *shared, lmt);
  };
}

std::pair<std::int64_t, base::Error> SetResourceRelate(const base::Context& ctx, const DB& store,
                                                       std::string_view parent_key,
                                                       std::string_view res_key, TrashKind trash) {
  if (parent_key.empty() || res_key.empty()) return {0, {}};
  std::vector<std::string> member{std::string(res_key)};
  std::int64_t changed = 0;
  auto log_failure = [&](const std::string& set, const base::Error& err) {
    return log::C(ctx, {{"set", set}, {"error", err}, {"sub.Key", std::string(res_key)}});
  };
  if (trash == TrashKind::kTrashed) {
    std::string live = SubsKey(parent_key);
    auto [removed, rem_err] = store.SRem(live, member);
    if (rem_err) {
      log_failure(live, rem_err).Warnf("remove resource from set failed");
    } else {
      changed += removed;
    }
    std::string trashed = TrashSubsKey(parent_key);
    auto [added, add_err] = store.SAdd(trashed, member);
    if (add_err) {
      log_failure(trashed, add_err).Errorf("add resource from set failed");
    } else {
      changed += added;
    }
  } else {
    std::string live = SubsKey(parent_key);
    auto [added, add_err] = store.SAdd(live, member);
    if (add_err) {
      log_failure(live, add_err).Errorf("add resource from collection failed");
    } else {
      changed += added;
    }
  }
  return {changed, {}};
}

std::pair<std::int64_t, base::Error> DelResourceRelate(const base::Context&, const DB& store,
                                                       std::string_view parent_key,
                                                       std::string_view res_key) {
  if (parent_key.empty() || res_key.empty()) return {0, {}};
  std::int64_t removed = 0;
  for (const std::string& set : {SubsKey(parent_key), TrashSubsKey(parent_key)}) {
    auto [n, err] = store.SRem(set, {std::string(res_key)});
    if (err) {
      return {removed, base::Errorf("DelResourceRelate failed:{}, parentKey:{}, resKey:{}, "
                                    "setKey:{}",
                                    err, parent_key, res_key, set)};
    }
    removed += n;
  }
  return {removed, {}};
}

base::Error SetResourceAsTrash(const base::Context& ctx, const DB& store,
                               std::string_view parent_key, std::string_view res_key,
                               const base::Time& time, const OnTrashedFunc& on_trashed) {
  Resource res;
  if (auto err = LoadResource(ctx, store, res_key, &res)) {
    return base::Errorf("query resource:{} failed:{}", res_key, err);
  }
  if (res.Key.empty()) {
    // A key in a parent's set whose record is not here (not yet
    // replicated, or lost): trashing it would write a stub that later
    // blocks the real record, and hand the hook an empty one.
    log::C(ctx, {{"parent.Key", std::string(parent_key)}, {"res.Key", std::string(res_key)}})
        .Warnf("SetResourceAsTrash skip a resource that is not stored");
    return {};
  }
  std::string hash_key = ResourceHashKey(res_key);
  if (!res.Hash.empty()) {
    std::string set = DigestKey(res.Hash);
    if (auto err = store.SRem(set, {std::string(res_key)}).second) {
      log::C(ctx, {{"set", set}, {"error", err}, {"res.Key", res.Key}})
          .Warnf("remove resource from collection failed");
    }
  }
  if (res.Trash == TrashKind::kUnset || res.Trash == TrashKind::kLive) {
    res.Trash = TrashKind::kTrashed;
    // "Trash" is always written; its companion only moves forward. Both in
    // one atomic step, so a racing writer cannot slip a live state in.
    auto err = store.HUpdate(hash_key, {LmtField("Trash")}, [&](const auto& stored) {
      HashChange change{{{"Trash", *EncodeField(res.Trash)}}, {}};
      if (stored[0].empty() || IsLaterThanText(ctx, hash_key, time, stored[0])) {
        change.puts.push_back({LmtField("Trash"), time.Format()});
      }
      return change;
    });
    if (!err) err = WriteResourceTopLMT(store, hash_key, "LastModifyTime")(ctx).second;
    if (err) {
      return base::Errorf("SetResourceAsTrash write resource:{} trash to ledis failed:{}", res_key,
                          err);
    }
    if (on_trashed) on_trashed(res);
  }
  if (auto err = SetResourceRelate(ctx, store, parent_key, res_key, res.Trash).second) {
    log::C(ctx).Errorf("SetResourceAsTrash correct resource relate failed:{}", err);
  }
  if (res.Kind != ResourceKind::kDir) return {};
  // Walk the child keys rather than the loaded records: a member whose hash
  // is gone still has its key, while its loaded record would have none.
  auto [sub_keys, err] = LoadSubResourceKeys(ctx, store, res_key, false);
  if (err) return base::Errorf("SetResourceAsTrash query resource:{} subs failed:{}", res_key, err);
  for (const std::string& sub_key : sub_keys) {
    if (auto sub_err = SetResourceAsTrash(ctx, store, res_key, sub_key, time, on_trashed)) {
      return base::Errorf("SetAsTrash for sub failed:{}, parent:{}, sub:{}", sub_err, res_key,
                          sub_key);
    }
  }
  return {};
}

base::Error LoadResource(const base::Context& ctx, const DB& store, std::string_view key,
                         Resource* res) {
  if (res == nullptr) return base::Error("outRes must not be nil");
  std::string hash_key = ResourceHashKey(key);
  // One scan of the hash reads every field of the record.
  auto [fields, err] = store.HGetAll(hash_key);
  if (err) return base::Errorf("QueryResource: {} failed:{}", hash_key, err);
  if (fields.empty()) return {};
  if (auto read_err = schema::DecodeHash(ctx, hash_key, fields, res)) {
    return base::Errorf("QueryResource failed:{}", read_err);
  }
  return {};
}

base::Error LoadFullResource(const base::Context& ctx, const DB& store, std::string_view key,
                             Resource* res) {
  if (auto err = LoadResource(ctx, store, key, res)) return err;
  auto [live, live_err] = LoadSubResources(ctx, store, key);
  if (live_err) return live_err;
  auto [trashed, trash_err] = LoadTrashSubResources(ctx, store, key);
  if (trash_err) return trash_err;
  res->SubResources.insert(res->SubResources.end(), std::make_move_iterator(live.begin()),
                           std::make_move_iterator(live.end()));
  res->SubResources.insert(res->SubResources.end(), std::make_move_iterator(trashed.begin()),
                           std::make_move_iterator(trashed.end()));
  return {};
}

std::pair<std::vector<Resource>, base::Error> LoadSubResources(const base::Context& ctx,
                                                               const DB& store,
                                                               std::string_view key) {
  return LoadSubs(ctx, store, key, false);
}

std::pair<std::vector<Resource>, base::Error> LoadTrashSubResources(const base::Context& ctx,
                                                                    const DB& store,
                                                                    std::string_view key) {
  return LoadSubs(ctx, store, key, true);
}

std::pair<std::vector<std::string>, base::Error> LoadSubResourceKeys(const base::Context&,
                                                                     const DB& store,
                                                                     std::string_view key,
                                                                     bool in_trash) {
  auto [keys, err] = store.SMembers(in_trash ? TrashSubsKey(key) : SubsKey(key));
  if (err) return {{}, base::Errorf("QuerySubResources get sub keys failed:{}", err)};
  return {std::move(keys), {}};
}

std::pair<std::int64_t, base::Error> ResourceByHashLen(const base::Context&, const DB& store,
                                                       std::string_view digest) {
  return store.SCard(DigestKey(digest));
}

}  // namespace velmor::db
