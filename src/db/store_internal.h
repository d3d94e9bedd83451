// Internals of the Store shared by its source files: the RocksDB key
// encoding described in store.h, the open/close state with its locks, and
// the expiry sweeper. Not for use outside src/db/store*.cc.
//
// Thread-safety: StoreCore is shared by every DB handle. `state_mu_` is held
// shared by each operation and exclusively by Close; `write_mu_` serialises
// every write and read-modify-write, including the sweeper's.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "db/store.h"

namespace velmor::db::internal {

// The kind byte that follows the database byte in every RocksDB key.
enum class Kind : char {
  kValue = 'k',   // plain value
  kExpiry = 'e',  // expiry index of plain values
  kHash = 'h',    // hash field
  kSet = 's',     // set member
};

// Length of the big-endian expiry time stored before each plain value and
// inside each expiry index key.
inline constexpr std::size_t kExpiryBytes = 8;

// [db][kind]: the start of every RocksDB key of one kind in one database.
std::string KindPrefix(int db, Kind kind);
// [db]'k' key: the RocksDB key of a plain value.
std::string ValueKey(int db, std::string_view key);
// [db]'e' [expire_at_ms] key: the expiry index entry of a plain value.
std::string ExpiryKey(int db, uint64_t expire_at_ms, std::string_view key);
// [db][kind] varint(len) key: the common start of every field or member of
// one hash or set. Append the field or member to get its RocksDB key.
std::string ItemPrefix(int db, Kind kind, std::string_view key);
// The smallest string greater than every string starting with `prefix`
// (an iteration upper bound); empty when there is none.
std::string PrefixSuccessor(std::string_view prefix);

void AppendFixed64(std::string* out, uint64_t value);
uint64_t DecodeFixed64(const char* bytes);

// A stored plain value: [expire-at ms, 0 = never] followed by the data.
std::string EncodeValue(uint64_t expire_at_ms, std::string_view data);

// Wall-clock now in Unix milliseconds; expiry times survive restarts.
uint64_t NowMs();

// A plain value as stored: found or not, its expiry (0 = never) and data.
struct PlainValue {
  bool found = false;
  uint64_t expire_at_ms = 0;
  std::string data;

  // Found and not expired at `now_ms`.
  bool LiveAt(uint64_t now_ms) const {
    return found && (expire_at_ms == 0 || expire_at_ms > now_ms);
  }
};

// Reads the plain value `key` of database `db`, expired or not.
std::pair<PlainValue, base::Error> ReadPlain(rocksdb::DB* rdb, int db, std::string_view key);

// Error texts shared by the operations.
base::Error StatusError(const rocksdb::Status& status);
base::Error ClosedError();

// The RocksDB key of one hash field or set member under an item prefix.
std::string ItemKey(const std::string& prefix, std::string_view item);

// Whether ChangeItems puts items that are missing or deletes items present.
enum class ItemChange { kPutMissing, kDeletePresent };

// Calls fn(suffix, value) for every RocksDB key that starts with `prefix`,
// in key order, with the prefix cut off; fn returns false to stop early.
template <typename Fn>
rocksdb::Status ScanPrefix(rocksdb::DB* rdb, rocksdb::ReadOptions options,
                           const std::string& prefix, Fn&& fn) {
  std::string upper = PrefixSuccessor(prefix);
  rocksdb::Slice upper_slice(upper);
  if (!upper.empty()) options.iterate_upper_bound = &upper_slice;
  std::unique_ptr<rocksdb::Iterator> it(rdb->NewIterator(options));
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    rocksdb::Slice k = it->key();
    if (!k.starts_with(prefix)) break;
    std::string_view suffix(k.data() + prefix.size(), k.size() - prefix.size());
    if (!fn(suffix, std::string_view(it->value().data(), it->value().size()))) break;
  }
  return it->status();
}

class StoreCore;

// The store held open for the length of one operation. `rdb` is null when
// the store is closed (or the handle is unbound).
struct Access {
  std::shared_lock<std::shared_mutex> lock;
  rocksdb::DB* rdb = nullptr;
  StoreCore* core = nullptr;

  // Serialises this operation's writes with every other writer.
  std::unique_lock<std::mutex> LockWrites() const;
};

// Puts (with an empty value) the distinct `items` under `prefix` that are
// missing, or deletes those present, in one batch; answers how many changed.
std::pair<int64_t, base::Error> ChangeItems(const Access& a, const std::string& prefix,
                                            const std::vector<std::string>& items,
                                            ItemChange change);

// The RocksDB instance of one Store, its locks and its expiry sweeper.
class StoreCore {
 public:
  StoreCore() = default;
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;
  ~StoreCore();

  // Opens the RocksDB folder and starts the sweeper. Called once.
  base::Error Open(const std::string& dir, const StoreOptions& options);
  // Stops the sweeper, waits for running operations and closes RocksDB.
  base::Error Close();
  // Holds the store open for one operation.
  Access Acquire();

  // Removes every plain value whose expiry is at or before `now_ms`, with
  // its index entry, and drops stale index entries. Run by the sweeper.
  void SweepExpired(uint64_t now_ms);

 private:
  friend struct Access;

  void SweepLoop(std::stop_token stop, std::chrono::milliseconds interval);

  std::mutex close_mu_;  // serialises Close calls
  // Set first thing by Close, so new operations stop taking the state lock
  // and Close does not wait behind an endless stream of readers.
  std::atomic<bool> closing_{false};
  std::shared_mutex state_mu_;
  std::unique_ptr<rocksdb::DB> rdb_;  // guarded by state_mu_; null when closed
  std::mutex write_mu_;
  std::mutex sweep_mu_;  // only for sweep_cv_
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;  // started by Open, stopped by Close
};

// Acquire on a possibly null core.
inline Access Acquire(const std::shared_ptr<StoreCore>& core) {
  return core ? core->Acquire() : Access{};
}

}  // namespace velmor::db::internal
