// Store: a Redis-like key-value store over RocksDB.
//
// A Store is one RocksDB folder holding 16 numbered databases (0..15). Each
// database has its own key space per kind: plain values (with optional
// expiry), hashes (key -> field -> value) and sets (key -> members). The same
// key text may name a plain value, a hash and a set at once; every operation
// sees only its own kind. `Store::Select(n)` hands out a `DB`, a small
// copyable handle through which all operations run.
//
// Results follow Redis: a missing key, field or member reads as an empty
// value (or 0, false, an empty list) and is not an error. Every operation
// returns `base::Error` or `std::pair<T, base::Error>`; errors carry the
// engine's status text, or "store is closed" once the store was closed.
//
// On-disk encoding. Every RocksDB key starts with the database number (one
// byte, 0..15) and a kind byte:
//
//   plain value   [db] 'k' key                         -> [expire-at] value
//   expiry index  [db] 'e' [expire-at] key             -> (empty)
//   hash field    [db] 'h' varint(len(key)) key field  -> value
//   set member    [db] 's' varint(len(key)) key member -> (empty)
//
// [expire-at] is the expiry time in Unix milliseconds as 8 bytes big-endian,
// 0 meaning "never". Hash and set keys are length-prefixed (LEB128 varint), so
// the key/field boundary is explicit: arbitrary bytes in keys, fields and
// members, including NUL and '|', cannot make two different (key, field)
// pairs share a RocksDB key, and a prefix scan of one key never reaches
// another. A plain value needs no length because nothing follows the key.
// The expiry index is ordered by time, so the background sweeper reads only
// the entries that are due; an index entry whose plain value has since been
// rewritten or deleted is stale and is simply dropped by the sweeper.
//
// Expiry: an expired plain value is invisible to readers at once; the
// sweeper removes it from disk within about one sweep interval (1 s).
//
// Durability: every write goes through RocksDB's write-ahead log, so an
// acknowledged write survives the process being killed. Blocks are
// compressed (LZ4, or Snappy where LZ4 is not built in). A folder is open in
// at most one place: a second Open of the same folder, from this process or
// another, fails with an "already in use" error and leaves the data alone.
//
// Thread-safety: Store and DB may be used from any thread at the same time.
// Each single operation is atomic: writes are serialised (multi-field writes
// go in one RocksDB write batch) and multi-key reads see one snapshot.
// DB::Update makes one atomic step of reads and writes across several keys;
// there are no transactions across operations. After Close, every
// operation on any DB handle of the store returns "store is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rocksdb {
class WriteBatchWithIndex;
}

namespace velmor::db {

namespace internal {
class StoreCore;
}

// Number of numbered databases in a store (indexes 0..15).
inline constexpr int kDatabaseCount = 16;

// One field of a hash and its value.
struct FieldValue {
  std::string field;
  std::string value;

  bool operator==(const FieldValue&) const = default;
};

// The changes HUpdate makes to one hash: fields to set and fields to
// delete, applied together (a field in both is set).
struct HashChange {
  std::vector<FieldValue> puts;
  std::vector<std::string> dels;
};

// Decides HUpdate's change from the current values of the fields it read
// (same order; "" for a missing field). Runs under the store's write lock:
// it must not call the store, and should be quick.
using HashDecider = std::function<HashChange(const std::vector<std::string>& current)>;

// The reads and staged writes of one DB::Update step over one database.
// Reads see the store as it stands plus every write staged so far in this
// step; the writes reach the store together, in one batch, when the step
// ends without error. Only valid inside the step that handed it out.
class Batch {
 public:
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  std::pair<std::string, base::Error> HGet(std::string_view key, std::string_view field) const;
  // Every field of hash `key` with its value, in byte order of the field.
  std::pair<std::vector<FieldValue>, base::Error> HGetAll(std::string_view key) const;
  std::pair<bool, base::Error> SIsMember(std::string_view key, std::string_view member) const;
  // The members of set `key` that start with `prefix` (every member when it
  // is empty), in byte order.
  std::pair<std::vector<std::string>, base::Error> SMembers(std::string_view key,
                                                            std::string_view prefix = {}) const;

  void HSet(std::string_view key, std::string_view field, std::string_view value);
  void HDel(std::string_view key, std::string_view field);
  void SAdd(std::string_view key, std::string_view member);
  void SRem(std::string_view key, std::string_view member);

 private:
  friend class DB;
  struct Impl;
  explicit Batch(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// One DB::Update step: reads and stages writes through the batch; an error
// it answers discards every staged write.
using BatchStep = std::function<base::Error(Batch&)>;

// Settings of a Store beyond its folder.
struct StoreOptions {
  // How often expired plain values are removed from disk.
  std::chrono::milliseconds expiry_sweep_interval{1000};
};

// DB: one numbered database of a Store. A cheap copyable handle; copies
// share the store. A default-constructed DB is bound to nothing and every
// operation on it returns "store is closed".
class DB {
 public:
  DB() = default;

  // The database number, 0..15.
  int Index() const { return index_; }

  // ---- Plain values ----

  // The value of `key`; empty when the key is missing or expired.
  std::pair<std::string, base::Error> Get(std::string_view key) const;
  // Sets `key` to `value` and clears any expiry it had.
  base::Error Set(std::string_view key, std::string_view value) const;
  // Sets `key` to `value`, expiring after `seconds` (> 0, else an error).
  base::Error SetEx(std::string_view key, int64_t seconds, std::string_view value) const;
  // Deletes the given keys; answers how many of them existed.
  std::pair<int64_t, base::Error> Del(const std::vector<std::string>& keys) const;
  // Whether `key` holds a plain value (expired counts as missing).
  std::pair<bool, base::Error> Exists(std::string_view key) const;
  // Makes `key` expire after `seconds`; `seconds` <= 0 deletes it now.
  // Answers false, changing nothing, when the key is missing.
  std::pair<bool, base::Error> Expire(std::string_view key, int64_t seconds) const;
  // Seconds left before `key` expires (rounded); -1 when it never expires,
  // -2 when it is missing.
  std::pair<int64_t, base::Error> TTL(std::string_view key) const;

  // ---- Hashes ----

  // The value of `field` in hash `key`; empty when either is missing.
  std::pair<std::string, base::Error> HGet(std::string_view key, std::string_view field) const;
  // The values of `fields`, in the same order; a missing field gives "".
  std::pair<std::vector<std::string>, base::Error> HMget(
      std::string_view key, const std::vector<std::string>& fields) const;
  // Sets one field (adding or replacing it).
  base::Error HSet(std::string_view key, std::string_view field, std::string_view value) const;
  // Sets several fields in one atomic write; a later pair wins over an
  // earlier one with the same field.
  base::Error HMset(std::string_view key, const std::vector<FieldValue>& pairs) const;
  // Atomic read-modify-write of one hash: reads `fields`, hands their
  // values to `decide` and writes the change it answers in one batch, with
  // every other writer of the store held off from the read to the write,
  // so no write can slip between them. An empty change writes nothing.
  base::Error HUpdate(std::string_view key, const std::vector<std::string>& fields,
                      const HashDecider& decide) const;
  // Atomic read-modify-write across any hashes and sets of this database:
  // runs `step` with every other writer of the store held off, then writes
  // what it staged in one batch (nothing when it answers an error, which is
  // returned). `step` must not call the store other than through the batch.
  base::Error Update(const BatchStep& step) const;
  // Deletes `fields` from hash `key`; answers how many distinct ones existed.
  std::pair<int64_t, base::Error> HDel(std::string_view key,
                                       const std::vector<std::string>& fields) const;
  // Every field of hash `key` with its value, in byte order of the field.
  std::pair<std::vector<FieldValue>, base::Error> HGetAll(std::string_view key) const;
  // Every field name of hash `key`, in byte order.
  std::pair<std::vector<std::string>, base::Error> HKeys(std::string_view key) const;
  // Every field of each hash of `keys` (same order), read from one view of
  // the store in one pass; a missing hash gives an empty list.
  std::pair<std::vector<std::vector<FieldValue>>, base::Error> HGetAllMany(
      const std::vector<std::string>& keys) const;
  // Whether hash `key` has `field` (a field with an empty value exists).
  std::pair<bool, base::Error> HExists(std::string_view key, std::string_view field) const;
  // Whether hash `key` has at least one field.
  std::pair<bool, base::Error> HKeyExists(std::string_view key) const;

  // ---- Sets ----

  // Adds `members` to set `key`; answers how many were not there before.
  std::pair<int64_t, base::Error> SAdd(std::string_view key,
                                       const std::vector<std::string>& members) const;
  // Removes `members` from set `key`; answers how many were there.
  std::pair<int64_t, base::Error> SRem(std::string_view key,
                                       const std::vector<std::string>& members) const;
  // Every member of set `key`, in byte order.
  std::pair<std::vector<std::string>, base::Error> SMembers(std::string_view key) const;
  // The members of set `key` that start with `prefix`, in byte order.
  std::pair<std::vector<std::string>, base::Error> SMembersWithPrefix(std::string_view key,
                                                                      std::string_view prefix) const;
  // Number of members of set `key`.
  std::pair<int64_t, base::Error> SCard(std::string_view key) const;
  // Whether `member` is in set `key`.
  std::pair<bool, base::Error> SIsMember(std::string_view key, std::string_view member) const;
  // Members of any of `keys`, in byte order; missing keys count as empty sets.
  std::pair<std::vector<std::string>, base::Error> SUnion(
      const std::vector<std::string>& keys) const;
  // Members of the first key that are in none of the others, in byte order.
  std::pair<std::vector<std::string>, base::Error> SDiff(
      const std::vector<std::string>& keys) const;
  // Members common to all `keys`, in byte order (empty if any is missing).
  std::pair<std::vector<std::string>, base::Error> SInter(
      const std::vector<std::string>& keys) const;
  // Replaces set `dst` with SUnion/SDiff/SInter of `keys` in one atomic
  // step (`dst` may be among `keys`); answers the new member count.
  std::pair<int64_t, base::Error> SUnionStore(std::string_view dst,
                                              const std::vector<std::string>& keys) const;
  std::pair<int64_t, base::Error> SDiffStore(std::string_view dst,
                                             const std::vector<std::string>& keys) const;
  std::pair<int64_t, base::Error> SInterStore(std::string_view dst,
                                              const std::vector<std::string>& keys) const;
  // Removes every member of set `key`; answers how many there were.
  std::pair<int64_t, base::Error> SClear(std::string_view key) const;

 private:
  friend class Store;
  DB(std::shared_ptr<internal::StoreCore> core, int index)
      : core_(std::move(core)), index_(index) {}

  std::shared_ptr<internal::StoreCore> core_;
  int index_ = 0;
};

// Store: an open RocksDB folder and its expiry sweeper. Owns the folder
// until Close (or destruction).
class Store {
 public:
  // Opens (creating if needed) the store in folder `dir`. Fails with an
  // "already in use" error when the folder is open elsewhere, and with the
  // engine's text on any other failure; on failure nothing is left running.
  static std::pair<std::unique_ptr<Store>, base::Error> Open(const std::string& dir,
                                                             StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store if still open.
  ~Store();

  // Database `index` (0..15); an error for other indexes or a closed store.
  std::pair<DB, base::Error> Select(int index) const;

  // Stops the sweeper, waits for running operations, syncs the log and
  // releases the folder. Later calls do nothing and answer no error.
  base::Error Close();

 private:
  explicit Store(std::shared_ptr<internal::StoreCore> core) : core_(std::move(core)) {}

  std::shared_ptr<internal::StoreCore> core_;
};

}  // namespace velmor::db
