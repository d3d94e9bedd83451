#include "db/resource_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "db/field_names.h"
#include "db/resource_names.h"
#include "log/log.h"

namespace velmor::db {

namespace {

using Result = std::pair<std::int64_t, base::Error>;

std::string DigestKey(std::string_view digest) {
  return "res|hash|" + std::string(digest);
}
std::string RootHoldersKey(std::string_view digest, std::string_view root) {
  return "res|hash.root|" + std::string(digest) + "|" + std::string(root);
}
std::string UnrootedHoldersKey(std::string_view digest) {
  return "res|hash.unrooted|" + std::string(digest);
}
std::string FiledRootKey(std::string_view res_key) {
  return "res|hash.filed|" + std::string(res_key);
}

// Only well-formed digests are indexed: they never contain the "|" that
// separates digest and root in a holder set's key, and no other digest can
// name content anyway.
bool IndexableDigest(std::string_view digest) {
  if (digest.size() != 40) return false;
  return std::all_of(digest.begin(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes `res_key` out of the digest holder index of `digest`.
void UnfileDigestHolder(const base::Context& ctx, const DB& store, std::string_view res_key,
                        std::string_view digest) {
  if (!IndexableDigest(digest)) return;
  std::vector<std::string> member{std::string(res_key)};
  base::Error err = store.SRem(UnrootedHoldersKey(digest), member).second;
  auto [root, rerr] = store.Get(FiledRootKey(res_key));
  if (!err) err = rerr;
  if (!err && !root.empty()) err = store.SRem(RootHoldersKey(digest, root), member).second;
  if (!err && !root.empty()) err = store.Del({FiledRootKey(res_key)}).second;
  if (err) {
    log::C(ctx, {{"res.Key", std::string(res_key)}, {"error", err}})
        .Warnf("remove resource from digest holder index failed");
  }
}

// Whether `t` is strictly later than the stored companion `text`; a
// companion that does not parse is logged and answers false.
bool IsLaterThanText(const base::Context& ctx, std::string_view hash_key, const base::Time& t,
                     std::string_view text) {
  return IsNewerThanStored(ctx, hash_key, LmtField(fields::kTrash), text, t);
}

// The name index follows the stored "Name" of `res_key` (see
// resource_names.h).
base::Error FollowName(Batch& batch, std::string_view res_key) {
  auto [name, err] = batch.HGet(ResourceHashKey(res_key), fields::kName);
  if (err) return err;
  return ReindexChildName(batch, res_key, name);
}

// SetResourceRelate within `batch`, the name index following the live set.
Result RelateIn(Batch& batch, std::string_view parent_key, std::string_view res_key,
                TrashKind trash) {
  if (parent_key.empty() || res_key.empty()) return {0, {}};
  std::string live = SubResourcesKey(parent_key);
  auto [in_live, err] = batch.SIsMember(live, res_key);
  if (err) return {0, err};
  std::int64_t changed = 0;
  if (trash != TrashKind::kTrashed) {
    if (!in_live) {
      batch.SAdd(live, res_key);
      ++changed;
    }
    return {changed, IndexLiveChild(batch, parent_key, res_key)};
  }
  std::string trashed = TrashSubResourcesKey(parent_key);
  auto [in_trash, terr] = batch.SIsMember(trashed, res_key);
  if (terr) return {0, terr};
  if (in_live) {
    batch.SRem(live, res_key);
    ++changed;
  }
  if (!in_trash) {
    batch.SAdd(trashed, res_key);
    ++changed;
  }
  return {changed, UnindexLiveChild(batch, parent_key, res_key)};
}

// DelResourceRelate within `batch`.
Result UnrelateIn(Batch& batch, std::string_view parent_key, std::string_view res_key) {
  if (parent_key.empty() || res_key.empty()) return {0, {}};
  std::int64_t removed = 0;
  for (const std::string& set : {SubResourcesKey(parent_key), TrashSubResourcesKey(parent_key)}) {
    auto [member, err] = batch.SIsMember(set, res_key);
    if (err) return {removed, err};
    if (!member) continue;
    batch.SRem(set, res_key);
    ++removed;
  }
  return {removed, UnindexLiveChild(batch, parent_key, res_key)};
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
  if (keys.empty()) return {{}, {}};
  // Every child's hash in one pass of the store.
  auto [hashes, read_err] = ReadResourceHashes(store, keys);
  if (read_err) {
    return {{}, base::Errorf("QuerySubResources get sub[0]:{} failed:QueryResource: {} failed:{}",
                             keys[0], ResourceHashKey(keys[0]), read_err)};
  }
  std::vector<Resource> subs(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto load_err = DecodeResource(ctx, keys[i], hashes[i], &subs[i])) {
      return {{}, base::Errorf("QuerySubResources get sub[{}]:{} failed:{}", i, keys[i], load_err)};
    }
  }
  return {std::move(subs), base::Error()};
}

}  // namespace

std::string ResourceHashKey(std::string_view res_key) {
  return "res|" + std::string(res_key);
}

std::string SubResourcesKey(std::string_view parent_key) {
  return "res|subs|" + std::string(parent_key);
}

std::string TrashSubResourcesKey(std::string_view parent_key) {
  return "res|subs.trash|" + std::string(parent_key);
}

std::pair<std::vector<std::string>, base::Error> ResourcesWithDigest(const DB& store,
                                                                     std::string_view digest) {
  return store.SMembers(DigestKey(digest));
}

std::pair<std::int64_t, base::Error> DropDigestReference(const DB& store, std::string_view digest,
                                                         std::string_view res_key) {
  return store.SRem(DigestKey(digest), {std::string(res_key)});
}

std::pair<std::int64_t, base::Error> SaveResource(const base::Context& ctx, const DB& store,
                                                  const Resource* res, const OptTime& lmt) {
  if (res == nullptr) return {0, {}};
  std::string key = ResourceHashKey(res->Key);
  if (IsTrash(store, key, fields::kTrash) == TrashKind::kTrashed) {
    log::C(ctx).Warnf("resource:{} is marked trash already, can't modify", res->Key);
    return {0, {}};
  }
  // Every field of the hash, the parent's child set the resource is filed
  // in and the name index go in one atomic write; then the digest's sets,
  // the computed latest LMT and the children.
  std::int64_t total = 0;
  const std::vector<FieldWrite> writes = schema::HashWrites(*res, lmt);
  base::Error err = store.Update([&](Batch& batch) -> base::Error {
    auto [n, werr] = WriteNewerFieldsIn(ctx, batch, key, writes);
    if (werr) return werr;
    if (auto nerr = FollowName(batch, res->Key)) return nerr;
    auto [moved, rerr] = RelateIn(batch, res->ParentKey, res->Key, res->Trash);
    total = n + moved;
    return rerr;
  });
  if (err) {
    std::vector<std::string_view> names;
    for (const auto& w : writes) names.push_back(w.field);
    return {0, base::Errorf("SaveResource failed:write key:{}, field:{}, failed:{}", key,
                            fmt::join(names, ","), err)};
  }
  schema::ForEachField<Resource>([&](const auto& def) {
    if (err) return;
    const auto& value = res->*def.member;
    using T = std::remove_cvref_t<decltype(value)>;
    std::int64_t n = 0;
    if constexpr (std::is_same_v<T, std::string>) {
      if (def.write == schema::Write::kContentHash && !value.empty()) {
        std::tie(n, err) = store.SAdd(DigestKey(value), {res->Key});
        if (!err) err = FileDigestHolder(ctx, store, res->Key, value);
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
  return [store = std::move(store), hash_key = std::move(hash_key), field = std::move(field),
          parent_key = std::move(parent_key), res_key = std::move(res_key), trash,
          lmt = std::move(lmt)](const base::Context& ctx) -> Result {
    // The LMT decision, the write, the set moves that follow it and the
    // name index are one atomic step, so of two racing moves only the
    // newer one writes, and no crash leaves the field and the sets apart.
    const std::string companion = LmtField(field);
    std::int64_t count = 0;
    auto step = [&](Batch& batch) -> base::Error {
      auto [old_parent, perr] = batch.HGet(hash_key, field);
      if (perr) return perr;
      auto [stored_lmt, lerr] = batch.HGet(hash_key, companion);
      if (lerr) return lerr;
      auto [stored_trash, terr] = batch.HGet(hash_key, fields::kTrash);
      if (terr) return terr;
      bool old_trashed = stored_trash == *EncodeField(TrashKind::kTrashed);
      // The sets follow the field: the resource is filed under the parent
      // the field names after the decision, and a parent that was replaced
      // loses it; a parent the LMT refused is not touched.
      if (!IsNewerThanStored(ctx, hash_key, companion, stored_lmt, lmt)) {
        TrashKind filed_as = old_trashed ? TrashKind::kTrashed : trash;
        return RelateIn(batch, old_parent, res_key, filed_as).second;
      }
      batch.HSet(hash_key, field, parent_key);
      if (lmt) batch.HSet(hash_key, companion, lmt->Format());
      count = lmt ? 2 : 1;
      if (old_parent != parent_key) {
        if (auto uerr = UnrelateIn(batch, old_parent, res_key).second) return uerr;
      }
      auto [moved, rerr] = RelateIn(batch, parent_key, res_key, trash);
      count += moved;
      return rerr;
    };
    if (auto err = store.Update(step)) {
      return {0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    }
    return {count, {}};
  };
}

LedisWriter WriteResourceName(DB store, std::string res_key, std::string name, OptTime lmt) {
  return [store = std::move(store), res_key = std::move(res_key), name = std::move(name),
          lmt = std::move(lmt)](const base::Context& ctx) -> Result {
    const std::string hash_key = ResourceHashKey(res_key);
    const std::string field(fields::kName);
    std::int64_t written = 0;
    auto err = store.Update([&](Batch& batch) -> base::Error {
      auto [n, werr] = WriteNewerFieldsIn(ctx, batch, hash_key, {FieldWrite{field, name, lmt}});
      written = n;
      if (werr || n == 0) return werr;
      return ReindexChildName(batch, res_key, name);
    });
    if (err) return {0, base::Errorf("write key:{}, field:{}, failed:{}", hash_key, field, err)};
    return {written, {}};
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
        if (!add_err) add_err = FileDigestHolder(ctx, store, res_key, digest);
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
  std::int64_t changed = 0;
  base::Error err = store.Update([&](Batch& batch) -> base::Error {
    auto [n, rerr] = RelateIn(batch, parent_key, res_key, trash);
    changed = n;
    return rerr;
  });
  if (!err) return {changed, {}};
  // One batch moves the key between the sets: when it fails, neither set
  // changed.
  auto log_failure = [&](const std::string& set) {
    return log::C(ctx, {{"set", set}, {"error", err}, {"sub.Key", std::string(res_key)}});
  };
  if (trash == TrashKind::kTrashed) {
    log_failure(SubResourcesKey(parent_key)).Warnf("remove resource from set failed");
    log_failure(TrashSubResourcesKey(parent_key)).Errorf("add resource from set failed");
  } else {
    log_failure(SubResourcesKey(parent_key)).Errorf("add resource from collection failed");
  }
  return {0, {}};
}

std::pair<std::int64_t, base::Error> DelResourceRelate(const base::Context&, const DB& store,
                                                       std::string_view parent_key,
                                                       std::string_view res_key) {
  if (parent_key.empty() || res_key.empty()) return {0, {}};
  std::int64_t removed = 0;
  base::Error err = store.Update([&](Batch& batch) -> base::Error {
    auto [n, uerr] = UnrelateIn(batch, parent_key, res_key);
    removed = n;
    return uerr;
  });
  if (err) {
    return {0, base::Errorf("DelResourceRelate failed:{}, parentKey:{}, resKey:{}, setKey:{}", err,
                            parent_key, res_key, SubResourcesKey(parent_key))};
  }
  return {removed, {}};
}

namespace {

// Trashes `res_key` alone (not its children); see SetResourceAsTrash.
// Answers whether it is a stored directory, whose children are to be
// trashed too.
std::pair<bool, base::Error> TrashOne(const base::Context& ctx, const DB& store,
                                      std::string_view parent_key, std::string_view res_key,
                                      const base::Time& time, const OnTrashedFunc& on_trashed) {
  Resource res;
  if (auto err = LoadResource(ctx, store, res_key, &res)) {
    return {false, base::Errorf("query resource:{} failed:{}", res_key, err)};
  }
  if (res.Key.empty()) {
    // A key in a parent's set whose record is not here (not yet
    // replicated, or lost): trashing it would write a stub that later
    // blocks the real record, and hand the hook an empty one.
    log::C(ctx, {{"parent.Key", std::string(parent_key)}, {"res.Key", std::string(res_key)}})
        .Warnf("SetResourceAsTrash skip a resource that is not stored");
    return {false, {}};
  }
  std::string hash_key = ResourceHashKey(res_key);
  if (!res.Hash.empty()) {
    std::string set = DigestKey(res.Hash);
    if (auto err = store.SRem(set, {std::string(res_key)}).second) {
      log::C(ctx, {{"set", set}, {"error", err}, {"res.Key", res.Key}})
          .Warnf("remove resource from collection failed");
    }
    UnfileDigestHolder(ctx, store, res_key, res.Hash);
  }
  if (res.Trash == TrashKind::kUnset || res.Trash == TrashKind::kLive) {
    res.Trash = TrashKind::kTrashed;
    // "Trash" is always written; its companion only moves forward. Both in
    // one atomic step, so a racing writer cannot slip a live state in.
    auto err = store.HUpdate(hash_key, {LmtField(fields::kTrash)}, [&](const auto& stored) {
      HashChange change{{{std::string(fields::kTrash), *EncodeField(res.Trash)}}, {}};
      if (stored[0].empty() || IsLaterThanText(ctx, hash_key, time, stored[0])) {
        change.puts.push_back({LmtField(fields::kTrash), time.Format()});
      }
      return change;
    });
    if (!err)
      err = WriteResourceTopLMT(store, hash_key, std::string(fields::kLastModifyTime))(ctx).second;
    if (err) {
      return {false, base::Errorf("SetResourceAsTrash write resource:{} trash to ledis failed:{}",
                                  res_key, err)};
    }
    if (on_trashed) on_trashed(res);
  }
  if (auto err = SetResourceRelate(ctx, store, parent_key, res_key, res.Trash).second) {
    log::C(ctx).Errorf("SetResourceAsTrash correct resource relate failed:{}", err);
  }
  return {res.Kind == ResourceKind::kDir, {}};
}

}  // namespace

base::Error SetResourceAsTrash(const base::Context& ctx, const DB& store,
                               std::string_view parent_key, std::string_view res_key,
                               const base::Time& time, const OnTrashedFunc& on_trashed) {
  // A work list rather than recursion: a tree of any depth (one arrived
  // from a peer may be far deeper than this node lets its users make) is
  // trashed without growing the stack. Children are taken in the order the
  // store lists them, each whole subtree before its next sibling.
  struct Pending {
    std::string parent;
    std::string key;
  };
  std::vector<Pending> todo{{std::string(parent_key), std::string(res_key)}};
  // Every key is taken into the work list once (a set that names an
  // ancestor again, a loop from a peer, is walked once), so the list and
  // the seen keys never pass kMaxWalkNodes.
  std::unordered_set<std::string> seen{std::string(res_key)};
  bool first = true;
  bool cut = false;
  while (!todo.empty()) {
    Pending item = std::move(todo.back());
    todo.pop_back();
    const bool top = first;
    first = false;
    auto fail = [&](const base::Error& err) {
      if (top) return err;
      return base::Errorf("SetAsTrash for sub failed:{}, parent:{}, sub:{}", err, item.parent,
                          item.key);
    };
    auto [dir, err] = TrashOne(ctx, store, item.parent, item.key, time, on_trashed);
    if (err) return fail(err);
    if (!dir) continue;
    // Walk the child keys rather than the loaded records: a member whose
    // hash is gone still has its key, while its loaded record would have
    // none.
    auto [sub_keys, sub_err] = LoadSubResourceKeys(ctx, store, item.key, false);
    if (sub_err) {
      return fail(
          base::Errorf("SetResourceAsTrash query resource:{} subs failed:{}", item.key, sub_err));
    }
    for (auto it = sub_keys.rbegin(); it != sub_keys.rend() && !cut; ++it) {
      if (seen.count(*it)) continue;
      if (seen.size() >= kMaxWalkNodes) {
        cut = true;
        log::C(ctx, {{"parent.Key", item.key}})
            .Errorf("SetResourceAsTrash stopped after {} resources, resKey:{}", kMaxWalkNodes,
                    res_key);
        break;
      }
      seen.insert(*it);
      todo.push_back({item.key, std::move(*it)});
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
  return DecodeResource(ctx, key, fields, res);
}

base::Error DecodeResource(const base::Context& ctx, std::string_view key,
                           const std::vector<FieldValue>& fields, Resource* res) {
  if (fields.empty()) return {};
  // schema::DecodeHash for a record of plain fields only, looking each up
  // in the fields as read (sorted by name) instead of building a map: a
  // listing decodes thousands of records.
  const std::string hash_key = ResourceHashKey(key);
  base::Error err;
  schema::ForEachField<Resource>([&](const auto& def) {
    using T = std::remove_cvref_t<decltype(res->*def.member)>;
    if constexpr (HashFieldType<T>) {
      if (err || def.write == schema::Write::kNone) return;
      auto it = std::lower_bound(
          fields.begin(), fields.end(), def.name,
          [](const FieldValue& fv, std::string_view name) { return fv.field < name; });
      if (it == fields.end() || it->field != def.name || it->value.empty()) return;
      err = DecodeField(ctx, hash_key, def.name, it->value, &(res->*def.member));
    } else {
      static_assert(std::is_same_v<T, std::vector<Resource>>,
                    "a resource field that is no plain value needs schema::DecodeHash");
    }
  });
  if (err) return base::Errorf("QueryResource failed:{}", err);
  return {};
}

std::pair<std::vector<std::vector<FieldValue>>, base::Error> ReadResourceHashes(
    const DB& store, const std::vector<std::string>& keys) {
  std::vector<std::string> hash_keys;
  hash_keys.reserve(keys.size());
  for (const auto& key : keys) hash_keys.push_back(ResourceHashKey(key));
  return store.HGetAllMany(hash_keys);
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
  auto [keys, err] = store.SMembers(in_trash ? TrashSubResourcesKey(key) : SubResourcesKey(key));
  if (err) return {{}, base::Errorf("QuerySubResources get sub keys failed:{}", err)};
  return {std::move(keys), base::Error()};
}

std::pair<AncestorWalk, base::Error> WalkUp(const DB& store, std::string_view from,
                                            const StopAt& stop) {
  AncestorWalk walk;
  std::unordered_set<std::string> seen;
  std::string key(from);
  while (walk.keys.size() < static_cast<std::size_t>(kMaxTreeDepth) && seen.insert(key).second) {
    if (stop && stop(key)) {
      walk.end = AncestorWalk::kStopped;
      walk.at = std::move(key);
      return {std::move(walk), base::Error()};
    }
    auto [values, err] = store.HMget(ResourceHashKey(key),
                                     {std::string(fields::kKey), std::string(fields::kParentKey)});
    if (err) return {std::move(walk), err};
    if (values[0].empty()) {
      walk.end = AncestorWalk::kMissing;
      walk.at = std::move(key);
      return {std::move(walk), base::Error()};
    }
    walk.keys.push_back(key);
    if (values[1].empty()) {
      walk.end = AncestorWalk::kRoot;
      return {std::move(walk), base::Error()};
    }
    key = std::move(values[1]);
  }
  walk.end = AncestorWalk::kCut;
  return {std::move(walk), base::Error()};
}

std::pair<std::string, base::Error> ResourceRoot(const base::Context&, const DB& store,
                                                 std::string_view res_key, RootMemo* memo) {
  StopAt known;
  if (memo) known = [memo](std::string_view key) { return memo->count(std::string(key)) > 0; };
  auto [walk, err] = WalkUp(store, res_key, known);
  if (err) return {"", err};
  std::string root;
  switch (walk.end) {
    case AncestorWalk::kRoot:
      root = walk.keys.back();
      break;
    case AncestorWalk::kStopped:
      root = memo->at(walk.at);
      break;
    case AncestorWalk::kMissing:
      break;  // the chain breaks here
    case AncestorWalk::kCut:
      // Looped, or deeper than any tree of this node: not remembered, as a
      // key higher up the chain may still reach its root.
      return {"", {}};
  }
  // Every key walked leads to the same answer.
  if (memo) {
    for (auto& walked : walk.keys) memo->emplace(std::move(walked), root);
  }
  return {root, {}};
}

base::Error FileDigestHolder(const base::Context& ctx, const DB& store, std::string_view res_key,
                             std::string_view digest, RootMemo* memo) {
  if (res_key.empty() || !IndexableDigest(digest)) return {};
  std::vector<std::string> member{std::string(res_key)};
  std::string unrooted = UnrootedHoldersKey(digest);
  auto [values, err] = store.HMget(ResourceHashKey(res_key),
                                   {std::string(fields::kHash), std::string(fields::kTrash)});
  if (err) return err;
  if (values[0] != digest || values[1] == *EncodeField(TrashKind::kTrashed)) {
    return store.SRem(unrooted, member).second;
  }
  auto [root, rerr] = ResourceRoot(ctx, store, res_key, memo);
  if (rerr) return rerr;
  if (root.empty()) return store.SAdd(unrooted, member).second;
  if (auto aerr = store.SAdd(RootHoldersKey(digest, root), member).second) return aerr;
  if (auto serr = store.Set(FiledRootKey(res_key), root)) return serr;
  return store.SRem(unrooted, member).second;
}

std::pair<std::vector<std::string>, base::Error> DigestHoldersUnderRoot(const DB& store,
                                                                        std::string_view digest,
                                                                        std::string_view root) {
  if (!IndexableDigest(digest) || root.empty()) return {{}, {}};
  return store.SMembers(RootHoldersKey(digest, root));
}

std::pair<std::vector<std::string>, base::Error> UnrootedDigestHolders(const DB& store,
                                                                       std::string_view digest) {
  if (!IndexableDigest(digest)) return {{}, {}};
  return store.SMembers(UnrootedHoldersKey(digest));
}

std::pair<std::int64_t, base::Error> ResourceByHashLen(const base::Context&, const DB& store,
                                                       std::string_view digest) {
  return store.SCard(DigestKey(digest));
}

}  // namespace velmor::db
