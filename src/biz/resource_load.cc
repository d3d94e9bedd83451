/*
 * Reads a resource's hash and its children's hashes in one store call, then decodes that single
 * read in two ways. ReadTree lists the child key sets first, asks for all hashes in the order
 * record, live, trashed, and splits the result back along those counts. TreeWithLiveChildren turns
 * the read into the answered resource. TreeUnit turns it into a replication unit, which FillUnit
 * fills field by field. Both decoders take the StoredTree by const reference, so one read can feed
 * both.
 */
#include "biz/resource_load.h"

#include <algorithm>
#include <set>
#include <variant>

#include "db/field.h"
#include "db/record_schema.h"
#include "db/resource_store.h"

namespace velmor::biz {

namespace {

// The stored text of `field` among `fields` (sorted by field, as read), or
// null.
const std::string* Find(const std::vector<db::FieldValue>& fields, std::string_view field) {
  // This binary search needs `fields` sorted by field name. It lands on the first entry not below
  // `field`, and the equality test that follows rejects a neighbouring name.
  auto it = std::lower_bound(fields.begin(), fields.end(), field,
                             [](const db::FieldValue& fv, std::string_view f) { return fv.field < f; });
  if (it == fields.end() || it->field != field) return nullptr;
  return &it->value;
}

// Whether the resource field `name` carries an LMT companion.
bool CarriesLmt(std::string_view name) {
  // The set is built from the schema once, on the first call, as a function-local static.
  // std::less<> lets the string_view be looked up without building a std::string.
  static const std::set<std::string, std::less<>> with_lmt = [] {
    std::set<std::string, std::less<>> names;
    db::schema::ForEachField<db::Resource>([&](const auto& def) {
      if (def.lmt) names.emplace(def.name);
    });
    return names;
  }();
  return with_lmt.count(name) > 0;
}

// Fills the zeroed fields of `unit` from `fields` the way the replication
// reads them one by one: the value decoded by the type of its zero value
// (a missing or empty one stays zero), the LMT from the companion (the zero
// time when there is none). False at the first value or companion that does
// not decode, where the replication's read stops with an error too.
bool FillUnit(const base::Context& ctx, const std::vector<db::FieldValue>& fields,
              repair::Unit* unit) {
  // The hash key is computed once per unit and passed to every DecodeField call of its fields.
  const std::string hash_key = db::ResourceHashKey(unit->Key);
  for (auto& f : unit->Fields) {
    // The LMT is reset before the companion lookup, so a field with no companion, or an empty one,
    // ends with the zero time.
    f.LMT = base::Time{};
    if (CarriesLmt(f.Name)) {
      const std::string* companion = Find(fields, db::LmtField(f.Name));
      if (companion && !companion->empty()) {
        auto [t, err] = base::Time::Parse(*companion);
        if (err) return false;
        f.LMT = t;
      }
    }
    const std::string* text = Find(fields, f.Name);
    // A missing or empty value keeps the zero value but still keeps the LMT set above.
    if (!text || text->empty()) continue;
    base::Error err;
    repair::UnitValue decoded;
    // The type held in the zero value picks the decoder. A type that is not a HashFieldType leaves
    // `decoded` as monostate and `err` empty, so the field keeps its zero value.
    std::visit(
        [&](const auto& zero) {
          using U = std::remove_cvref_t<decltype(zero)>;
          if constexpr (db::HashFieldType<U>) {
            U value{};
            err = db::DecodeField(ctx, hash_key, f.Name, *text, &value);
            decoded = std::move(value);
          }
        },
        f.Value);
    // The first failure abandons the unit; fields filled before it stay in `unit`, and the callers
    // discard it.
    if (err) return false;
    if (!std::holds_alternative<std::monostate>(decoded)) f.Value = std::move(decoded);
  }
  return true;
}

}  // namespace

std::pair<StoredTree, base::Error> ReadTree(const db::DB& store, const std::string& key,
                                            bool with_trashed) {
  StoredTree tree;
  tree.key = key;
  auto list = [&](bool in_trash, std::vector<std::string>* keys) -> base::Error {
    auto [members, err] = store.SMembers(in_trash ? db::TrashSubResourcesKey(key)
                                                  : db::SubResourcesKey(key));
    if (err) return base::Errorf("QuerySubResources get sub keys failed:{}", err);
    *keys = std::move(members);
    return {};
  };
  // Without `with_trashed`, trashed_keys stays empty, so `trashed` is assigned an empty range
  // below.
  if (base::Error err = list(false, &tree.live_keys)) return {std::move(tree), err};
  if (with_trashed) {
    if (base::Error err = list(true, &tree.trashed_keys)) return {std::move(tree), err};
  }
  // The split below depends on this order. With 2 live and 1 trashed child, 4 keys are read:
  // hashes[0] is the record, [1] and [2] are live, and [3] is trashed.
  std::vector<std::string> keys{key};
  keys.insert(keys.end(), tree.live_keys.begin(), tree.live_keys.end());
  keys.insert(keys.end(), tree.trashed_keys.begin(), tree.trashed_keys.end());
  auto [hashes, err] = db::ReadResourceHashes(store, keys);
  if (err) {
    return {std::move(tree),
            base::Errorf("QueryResource: {} failed:{}", db::ResourceHashKey(key), err)};
  }
  // Move iterators move the field vectors out of `hashes` instead of copying them.
  auto it = std::make_move_iterator(hashes.begin());
  tree.record = *it++;
  auto live_end = it + static_cast<std::ptrdiff_t>(tree.live_keys.size());
  tree.live.assign(it, live_end);
  tree.trashed.assign(live_end, std::make_move_iterator(hashes.end()));
  return {std::move(tree), base::Error()};
}

std::pair<db::Resource, base::Error> TreeWithLiveChildren(const base::Context& ctx,
                                                          const StoredTree& tree) {
  db::Resource res;
  if (base::Error err = db::DecodeResource(ctx, tree.key, tree.record, &res)) return {res, err};
  // A missing record decodes to an empty Key and is answered without children, even when the child
  // set lists keys.
  if (res.Key.empty()) return {std::move(res), base::Error()};
  res.SubResources.resize(tree.live_keys.size());
  for (std::size_t i = 0; i < tree.live_keys.size(); ++i) {
    const std::string& key = tree.live_keys[i];
    if (base::Error err = db::DecodeResource(ctx, key, tree.live[i], &res.SubResources[i])) {
      // On a child failure the children are dropped, so the caller never sees a partial list.
      res.SubResources.clear();
      return {std::move(res),
              base::Errorf("QuerySubResources get sub[{}]:{} failed:{}", i, key, err)};
    }
  }
  return {std::move(res), base::Error()};
}

std::optional<repair::Unit> TreeUnit(const base::Context& ctx, const StoredTree& tree) {
  repair::Unit unit = repair::NewResourceUnit(tree.key);
  if (tree.record.empty() || !FillUnit(ctx, tree.record, &unit)) return std::nullopt;
  // Subs is set even when there are no children, so a unit built here always carries a present,
  // possibly empty, child list.
  unit.Subs.emplace();
  auto add = [&](const std::vector<std::string>& keys,
                 const std::vector<std::vector<db::FieldValue>>& hashes) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (hashes[i].empty()) continue;  // no record: not carried
      repair::Unit sub = repair::NewResourceUnit(keys[i]);
      // A child whose fields do not decode is skipped without an error.
      if (FillUnit(ctx, hashes[i], &sub)) unit.Subs->push_back(std::move(sub));
    }
  };
  add(tree.live_keys, tree.live);
  add(tree.trashed_keys, tree.trashed);
  return unit;
}

}  // namespace velmor::biz
