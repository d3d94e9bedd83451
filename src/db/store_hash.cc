// Hashes: one RocksDB key per field, under the hash key's prefix.
#include <rocksdb/write_batch.h>

#include <algorithm>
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

// Reads the RocksDB keys `keys` in one call, from one view of the store;
// a missing key reads as "".
base::Error MultiGetFields(const Access& a, const std::vector<std::string>& keys,
                           std::vector<std::string>* values) {
  // RocksDB's MultiGet takes slices, which point into the strings of `keys`; those strings must
  // stay alive until the call returns.
  std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
  // MultiGet answers one status per key, in the order of `keys`, and reads every key from the same
  // view of the store.
  std::vector<rocksdb::Status> statuses = a.rdb->MultiGet(rocksdb::ReadOptions(), slices, values);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // A missing field is not an error: its slot is cleared so that it reads as "", as HMget and
    // HUpdate's decider expect.
    if (statuses[i].IsNotFound()) {
      (*values)[i].clear();
    } else if (!statuses[i].ok()) {
      // The first failing key ends the read; the caller then drops `values`, which may be partly
      // filled.
      return StatusError(statuses[i]);
    }
  }
  return {};
}

}  // namespace

// One point read. It needs no write lock, because a single RocksDB Get is atomic.
std::pair<std::string, base::Error> DB::HGet(std::string_view key, std::string_view field) const {
  Access a = internal::Acquire(core_);
  // Acquire hands back a null `rdb` once the store is closed, or for a default-constructed DB.
  if (!a.rdb) return {"", ClosedError()};
  std::string value;
  rocksdb::Status s = a.rdb->Get(rocksdb::ReadOptions(),
                                 internal::ItemKey(ItemPrefix(index_, Kind::kHash, key), field), &value);
  if (s.IsNotFound()) return {"", {}};
  if (!s.ok()) return {"", StatusError(s)};
  return {std::move(value), base::Error()};
}

// Each field becomes one RocksDB key, and the answer keeps the order of `fields`. For fields
// {"a","b","a"} the answer has three values, and "a" is read twice.
std::pair<std::vector<std::string>, base::Error> DB::HMget(
    std::string_view key, const std::vector<std::string>& fields) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  std::string prefix = ItemPrefix(index_, Kind::kHash, key);
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const std::string& field : fields) keys.push_back(internal::ItemKey(prefix, field));
  std::vector<std::string> values;
  if (auto err = MultiGetFields(a, keys, &values)) return {{}, err};
  return {std::move(values), base::Error()};
}

// The key is built before the lock is taken, so the lock covers only the Put. It still makes this
// write wait while an HUpdate or Update is between its read and its write.
base::Error DB::HSet(std::string_view key, std::string_view field, std::string_view value) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return ClosedError();
  std::string rkey = internal::ItemKey(ItemPrefix(index_, Kind::kHash, key), field);
  auto write_lock = a.LockWrites();
  rocksdb::Status s = a.rdb->Put(rocksdb::WriteOptions(), rkey, value);
  return s.ok() ? base::Error() : StatusError(s);
}

// The puts go into one batch in the order of `pairs`. Within a batch a later Put of the same key
// wins, so {("f","1"),("f","2")} leaves f = "2".
base::Error DB::HMset(std::string_view key, const std::vector<FieldValue>& pairs) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return ClosedError();
  std::string prefix = ItemPrefix(index_, Kind::kHash, key);
  rocksdb::WriteBatch batch;
  for (const FieldValue& fv : pairs) batch.Put(internal::ItemKey(prefix, fv.field), fv.value);
  auto write_lock = a.LockWrites();
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  return s.ok() ? base::Error() : StatusError(s);
}

// The keys are built outside the lock, and the read, `decide` and the write all run inside it. A
// slow decider therefore stalls every writer of the store.
base::Error DB::HUpdate(std::string_view key, const std::vector<std::string>& fields,
                        const HashDecider& decide) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return ClosedError();
  std::string prefix = ItemPrefix(index_, Kind::kHash, key);
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const std::string& field : fields) keys.push_back(internal::ItemKey(prefix, field));
  std::vector<std::string> values;
  // Writers are serialised by this lock, so what is read here is still
  // current when the batch is written.
  auto write_lock = a.LockWrites();
  // The read happens after the lock is taken. Reading before it would let another writer change a
  // field between the read and the write.
  if (auto err = MultiGetFields(a, keys, &values)) return err;
  HashChange change = decide(values);
  // An empty change returns early, so nothing is written and no log entry is made.
  if (change.puts.empty() && change.dels.empty()) return {};
  rocksdb::WriteBatch batch;
  // Deletes are staged before puts, so a field in both ends up set. For dels {"x"} and puts
  // {("x","1")}, x becomes "1".
  for (const std::string& field : change.dels) batch.Delete(internal::ItemKey(prefix, field));
  for (const FieldValue& fv : change.puts) batch.Put(internal::ItemKey(prefix, fv.field), fv.value);
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  return s.ok() ? base::Error() : StatusError(s);
}

// Building the RocksDB keys, counting the fields that exist and deleting them are all left to
// internal::ChangeItems with kDeletePresent.
std::pair<int64_t, base::Error> DB::HDel(std::string_view key,
                                         const std::vector<std::string>& fields) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  return internal::ChangeItems(a, ItemPrefix(index_, Kind::kHash, key), fields,
                               internal::ItemChange::kDeletePresent);
}

// ScanPrefix hands the callback the part of each key after the prefix, which is the field. The
// length-prefixed hash key keeps the scan inside this one hash, and returning true lets the scan
// go on.
std::pair<std::vector<FieldValue>, base::Error> DB::HGetAll(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  std::vector<FieldValue> out;
  rocksdb::Status s =
      ScanPrefix(a.rdb, rocksdb::ReadOptions(), ItemPrefix(index_, Kind::kHash, key),
                 [&](std::string_view field, std::string_view value) {
                   out.push_back(FieldValue{std::string(field), std::string(value)});
                   return true;
                 });
  if (!s.ok()) return {{}, StatusError(s)};
  return {std::move(out), base::Error()};
}

// Sorting by prefix lets the single iterator move forward through the keys. The answer is still
// indexed by the original position: for keys {"b","a"}, order is {1,0} and out[0] holds the fields
// of "b".
std::pair<std::vector<std::vector<FieldValue>>, base::Error> DB::HGetAllMany(
    const std::vector<std::string>& keys) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  // One iterator over one snapshot, moved forward from hash to hash in key
  // order: far cheaper than an iterator (or a read per field) per hash.
  std::vector<std::size_t> order(keys.size());
  std::vector<std::string> prefixes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    order[i] = i;
    prefixes[i] = ItemPrefix(index_, Kind::kHash, keys[i]);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return prefixes[x] < prefixes[y]; });
  // Every hash is read from this snapshot, so the hashes are consistent with one another.
  // ManagedSnapshot releases the snapshot when it goes out of scope.
  rocksdb::ManagedSnapshot snapshot(a.rdb);
  rocksdb::ReadOptions options;
  options.snapshot = snapshot.snapshot();
  std::unique_ptr<rocksdb::Iterator> it(a.rdb->NewIterator(options));
  std::vector<std::vector<FieldValue>> out(keys.size());
  std::size_t last_size = 0;  // hashes of one kind tend to have as many fields
  for (std::size_t i : order) {
    const std::string& prefix = prefixes[i];
    // Reserving room for as many fields as the last non-empty hash is only a sizing guess; it does
    // not change the result.
    out[i].reserve(last_size);
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      rocksdb::Slice k = it->key();
      if (!k.starts_with(prefix)) break;
      out[i].push_back(FieldValue{std::string(k.data() + prefix.size(), k.size() - prefix.size()),
                                  it->value().ToString()});
    }
    // An iterator error ends the whole call, and the results gathered so far are dropped.
    if (!it->status().ok()) return {{}, StatusError(it->status())};
    // A missing hash leaves `last_size` as it was, so an empty hash in the list does not reset the
    // guess.
    if (!out[i].empty()) last_size = out[i].size();
  }
  return {std::move(out), base::Error()};
}

std::pair<std::vector<std::string>, base::Error> DB::HKeys(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {{}, ClosedError()};
  std::vector<std::string> out;
  rocksdb::Status s =
      ScanPrefix(a.rdb, rocksdb::ReadOptions(), ItemPrefix(index_, Kind::kHash, key),
                 [&](std::string_view field, std::string_view) {
                   // Only the field names are kept; each value is passed in but ignored.
                   out.emplace_back(field);
                   return true;
                 });
  if (!s.ok()) return {{}, StatusError(s)};
  return {std::move(out), base::Error()};
}

std::pair<bool, base::Error> DB::HExists(std::string_view key, std::string_view field) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {false, ClosedError()};
  std::string ignored;
  // A field stored with an empty value still exists: the Get succeeds, so the answer is true.
  rocksdb::Status s = a.rdb->Get(rocksdb::ReadOptions(),
                                 internal::ItemKey(ItemPrefix(index_, Kind::kHash, key), field), &ignored);
  if (s.IsNotFound()) return {false, {}};
  if (!s.ok()) return {false, StatusError(s)};
  return {true, {}};
}

std::pair<bool, base::Error> DB::HKeyExists(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {false, ClosedError()};
  bool found = false;
  rocksdb::Status s =
      ScanPrefix(a.rdb, rocksdb::ReadOptions(), ItemPrefix(index_, Kind::kHash, key),
                 [&](std::string_view, std::string_view) {
                   found = true;
                   // Returning false stops the scan after the first entry, so the check costs the
                   // same however many fields the hash has.
                   return false;
                 });
  if (!s.ok()) return {false, StatusError(s)};
  return {found, {}};
}

}  // namespace velmor::db
