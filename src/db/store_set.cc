// Sets: one RocksDB key per member, under the set key's prefix, so members
// come back sorted and set algebra is a merge of sorted lists.
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "db/store.h"
#include "db/store_internal.h"

namespace velmor::db {
namespace {

using internal::Access;
using internal::ClosedError;
using internal::ItemPrefix;
using internal::Kind;
using internal::ScanPrefix;
using internal::StatusError;
using Members = std::vector<std::string>;

// Chooses which sorted-range algorithm Combine folds the sets with.
enum class SetOp { kUnion, kDiff, kInter };

// The members of set `key` in byte order.
rocksdb::Status ReadMembers(rocksdb::DB* rdb, const rocksdb::ReadOptions& options, int db,
                            std::string_view key, Members* out) {
  // Clearing matters because Combine reuses one buffer for every source set. Members arrive in key
  // order with the set's prefix cut off, and Combine relies on that sorted order.
  out->clear();
  return ScanPrefix(rdb, options, ItemPrefix(db, Kind::kSet, key),
                    [&](std::string_view member, std::string_view) {
                      out->emplace_back(member);
                      return true;
                    });
}

// Applies `op` to the sets `keys`, all read through `options`.
std::pair<Members, base::Error> Combine(rocksdb::DB* rdb, const rocksdb::ReadOptions& options,
                                        int db, SetOp op, const std::vector<std::string>& keys) {
  Members result;
  Members next;
  Members merged;
  // Left fold over `keys`: the first set seeds `result`, and each later set is read into `next`
  // and merged into `merged`. For SDiff of B={b,c,d}, A={a,b,c}, C={c,x}: {b,c,d} minus A gives
  // {d}, and minus C still gives {d}. No keys gives an empty result, and one key gives its
  // members.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The first set is read straight into `result`; a missing set reads as empty.
    rocksdb::Status s = ReadMembers(rdb, options, db, keys[i], i == 0 ? &result : &next);
    if (!s.ok()) return {{}, StatusError(s)};
    if (i == 0) continue;
    merged.clear();
    switch (op) {
      case SetOp::kUnion:
        std::set_union(result.begin(), result.end(), next.begin(), next.end(),
                       std::back_inserter(merged));
        break;
      case SetOp::kDiff:
        std::set_difference(result.begin(), result.end(), next.begin(), next.end(),
                            std::back_inserter(merged));
        break;
      case SetOp::kInter:
        std::set_intersection(result.begin(), result.end(), next.begin(), next.end(),
                              std::back_inserter(merged));
        break;
    }
    // Swapping hands the merged members to `result` and keeps the old buffer for reuse, without
    // copying strings.
    result.swap(merged);
    // An empty difference or intersection can never grow again, so the remaining sets are not
    // read. A union has to read every set.
    if (result.empty() && op != SetOp::kUnion) break;
  }
  return {std::move(result), base::Error()};
}

std::pair<Members, base::Error> ReadCombined(const std::shared_ptr<internal::StoreCore>& core,
                                             int db, SetOp op,
                                             const std::vector<std::string>& keys) {
  Access a = internal::Acquire(core);
  if (!a.rdb) return {{}, ClosedError()};
  // One snapshot, so the result reflects a single moment of every set.
  rocksdb::ManagedSnapshot snapshot(a.rdb);
  rocksdb::ReadOptions options;
  options.snapshot = snapshot.snapshot();
  return Combine(a.rdb, options, db, op, keys);
}

std::pair<int64_t, base::Error> StoreCombined(const std::shared_ptr<internal::StoreCore>& core,
                                              int db, SetOp op, std::string_view dst,
                                              const std::vector<std::string>& keys) {
  Access a = internal::Acquire(core);
  if (!a.rdb) return {0, ClosedError()};
  // Holding the write lock keeps the sources and `dst` still between the
  // reads and the replacing write.
  auto write_lock = a.LockWrites();
  // The result is fully computed before `dst` is read or written. This lets `dst` be one of the
  // sources: SUnionStore("A", {"A", "C"}) sees the old A and answers 4.
  auto [result, err] = Combine(a.rdb, rocksdb::ReadOptions(), db, op, keys);
  if (err) return {0, err};
  std::string prefix = ItemPrefix(db, Kind::kSet, dst);
  Members old;
  // The old members are read only so that each can be staged for deletion.
  rocksdb::Status s = ReadMembers(a.rdb, rocksdb::ReadOptions(), db, dst, &old);
  if (!s.ok()) return {0, StatusError(s)};
  rocksdb::WriteBatch batch;
  // Within a batch a later Put wins over an earlier Delete of the same key.
  for (const std::string& member : old) batch.Delete(internal::ItemKey(prefix, member));
  // An empty result leaves `dst` with no members at all. The answer is the new size, not the
  // number of keys changed.
  for (const std::string& member : result) batch.Put(internal::ItemKey(prefix, member), "");
  s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return {0, StatusError(s)};
  return {static_cast<int64_t>(result.size()), {}};
}

}  // namespace

// Answers the number of members newly added. Repeats are counted once: {"b", "a", "b", "c"} on an
// empty set answers 3.
std::pair<int64_t, base::Error> DB::SAdd(std::string_view key, const Members& members) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  return internal::ChangeItems(a, ItemPrefix(index_, Kind::kSet, key), members,
                               internal::ItemChange::kPutMissing);
}

std::pair<int64_t, base::Error> DB::SRem(std::string_view key, const Members& members) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  return internal::ChangeItems(a, ItemPrefix(index_, Kind::kSet, key), members,
                               internal::ItemChange::kDeletePresent);
}

// A plain read under the shared state lock; the write lock is not taken.
std::pair<Members, base::Error> DB::SMembers(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  Members out;
  rocksdb::Status s = ReadMembers(a.rdb, rocksdb::ReadOptions(), index_, key, &out);
  if (!s.ok()) return {{}, StatusError(s)};
  return {std::move(out), base::Error()};
}

std::pair<Members, base::Error> DB::SMembersWithPrefix(std::string_view key,
                                                      std::string_view prefix) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  Members out;
  // A member prefix is a prefix of the RocksDB keys because members follow the item prefix byte
  // for byte. With members 1:a, 1:ak, 1:bk, 2:abk and prefix "1:a", the scan finds 1:a and 1:ak.
  // An empty prefix lists every member.
  rocksdb::Status s = ScanPrefix(a.rdb, rocksdb::ReadOptions(),
                                 internal::ItemKey(ItemPrefix(index_, Kind::kSet, key), prefix),
                                 [&](std::string_view rest, std::string_view) {
                                   // ScanPrefix cuts off the whole scan prefix, member prefix
                                   // included, so the callback puts it back.
                                   std::string member(prefix);
                                   member.append(rest);
                                   out.push_back(std::move(member));
                                   return true;
                                 });
  if (!s.ok()) return {{}, StatusError(s)};
  return {std::move(out), base::Error()};
}

// Counts by visiting every member, so the cost grows with the set's size; a missing set answers 0.
std::pair<int64_t, base::Error> DB::SCard(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  int64_t count = 0;
  rocksdb::Status s = ScanPrefix(a.rdb, rocksdb::ReadOptions(), ItemPrefix(index_, Kind::kSet, key),
                                 [&](std::string_view, std::string_view) {
                                   ++count;
                                   return true;
                                 });
  if (!s.ok()) return {0, StatusError(s)};
  return {count, {}};
}

std::pair<bool, base::Error> DB::SIsMember(std::string_view key, std::string_view member) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {false, ClosedError()};
  std::string ignored;
  // Only whether the key exists matters; member keys carry empty values.
  rocksdb::Status s = a.rdb->Get(rocksdb::ReadOptions(),
                                 internal::ItemKey(ItemPrefix(index_, Kind::kSet, key), member), &ignored);
  if (s.IsNotFound()) return {false, {}};
  if (!s.ok()) return {false, StatusError(s)};
  return {true, {}};
}

std::pair<Members, base::Error> DB::SUnion(const std::vector<std::string>& keys) const {
  return ReadCombined(core_, index_, SetOp::kUnion, keys);
}

std::pair<Members, base::Error> DB::SDiff(const std::vector<std::string>& keys) const {
  return ReadCombined(core_, index_, SetOp::kDiff, keys);
}

std::pair<Members, base::Error> DB::SInter(const std::vector<std::string>& keys) const {
  return ReadCombined(core_, index_, SetOp::kInter, keys);
}

std::pair<int64_t, base::Error> DB::SUnionStore(std::string_view dst,
                                                const std::vector<std::string>& keys) const {
  return StoreCombined(core_, index_, SetOp::kUnion, dst, keys);
}

std::pair<int64_t, base::Error> DB::SDiffStore(std::string_view dst,
                                               const std::vector<std::string>& keys) const {
  return StoreCombined(core_, index_, SetOp::kDiff, dst, keys);
}

std::pair<int64_t, base::Error> DB::SInterStore(std::string_view dst,
                                                const std::vector<std::string>& keys) const {
  return StoreCombined(core_, index_, SetOp::kInter, dst, keys);
}

// Counts and deletes the members present at the time of the scan; a missing set answers 0.
std::pair<int64_t, base::Error> DB::SClear(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  std::string prefix = ItemPrefix(index_, Kind::kSet, key);
  // Taken before the scan, so no writer can add or remove a member between counting it and
  // deleting it.
  auto write_lock = a.LockWrites();
  rocksdb::WriteBatch batch;
  int64_t removed = 0;
  rocksdb::Status s = ScanPrefix(a.rdb, rocksdb::ReadOptions(), prefix,
                                 [&](std::string_view member, std::string_view) {
                                   // The scan yields only the member, so its full RocksDB key is
                                   // rebuilt from the prefix.
                                   batch.Delete(internal::ItemKey(prefix, member));
                                   ++removed;
                                   return true;
                                 });
  if (!s.ok()) return {0, StatusError(s)};
  s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return {0, StatusError(s)};
  return {removed, {}};
}

}  // namespace velmor::db
