// Store lifecycle (open, select, close), the key encoding and the expiry
// sweeper. The operations of each kind live in store_kv.cc, store_hash.cc
// and store_set.cc.
#include "base/text.h"
#include "db/store.h"

#include <rocksdb/convenience.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "db/store_internal.h"

namespace velmor::db {
namespace internal {
namespace {

// Expiry index entries handled per write batch, so writers wait only briefly.
constexpr std::size_t kSweepBatch = 512;

// Writes 7 bits per byte, lowest first, with the high bit marking that more bytes follow. For
// example, 300 becomes 0xAC 0x02.
void AppendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Picks LZ4 if the build supports it, then Snappy, and otherwise no compression.
rocksdb::CompressionType PickCompression() {
  auto supported = rocksdb::GetSupportedCompressions();
  for (auto wanted : {rocksdb::kLZ4Compression, rocksdb::kSnappyCompression}) {
    if (std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  }
  return rocksdb::kNoCompression;
}

// RocksDB reports a folder held by another opener as an I/O error on its
// LOCK file ("While lock file: ..." from another process, "lock hold by
// current process" from this one).
bool IsLockError(const rocksdb::Status& s) {
  // The text is lowercased so that both lock messages match.
  if (!s.IsIOError()) return false;
  return base::AsciiLower(s.ToString()).find("lock") != std::string::npos;
}

}  // namespace

// Two bytes: the database index, then the kind. Select keeps the index within kDatabaseCount.
std::string KindPrefix(int db, Kind kind) {
  return std::string{static_cast<char>(db), static_cast<char>(kind)};
}

std::string ValueKey(int db, std::string_view key) {
  std::string out = KindPrefix(db, Kind::kValue);
  out.append(key);
  return out;
}

// The expire time is big-endian, so byte order matches time order and a prefix scan yields entries
// oldest first.
std::string ExpiryKey(int db, uint64_t expire_at_ms, std::string_view key) {
  std::string out = KindPrefix(db, Kind::kExpiry);
  AppendFixed64(&out, expire_at_ms);
  out.append(key);
  return out;
}

// The length comes before the key, so key "ab" with item "c" and key "a" with item "bc" get
// different prefixes. The reserve of 10 covers the longest varint of a 64-bit length.
std::string ItemPrefix(int db, Kind kind, std::string_view key) {
  std::string out = KindPrefix(db, kind);
  out.reserve(out.size() + 10 + key.size());
  AppendVarint(&out, key.size());
  out.append(key);
  return out;
}

// Returns the smallest string above every string with this prefix. Trailing 0xff bytes are dropped
// and the last byte left is raised by one, so "a\xff" gives "b". If every byte is 0xff, the result
// is empty.
std::string PrefixSuccessor(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xff) out.pop_back();
  if (!out.empty()) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

void AppendFixed64(std::string* out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// Reads kExpiryBytes bytes as big-endian. The caller must supply that many.
uint64_t DecodeFixed64(const char* bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < kExpiryBytes; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Each stored value starts with its expire time, followed by the data.
std::string EncodeValue(uint64_t expire_at_ms, std::string_view data) {
  std::string out;
  out.reserve(kExpiryBytes + data.size());
  AppendFixed64(&out, expire_at_ms);
  out.append(data);
  return out;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

base::Error StatusError(const rocksdb::Status& status) {
  return base::Error(status.ToString());
}

std::string ItemKey(const std::string& prefix, std::string_view item) {
  std::string out;
  out.reserve(prefix.size() + item.size());
  out.append(prefix);
  out.append(item);
  return out;
}

// Duplicates are merged by the set, so each item counts once. The views point into items, which
// outlives the set.
std::pair<int64_t, base::Error> ChangeItems(const Access& a, const std::string& prefix,
                                            const std::vector<std::string>& items,
                                            ItemChange change) {
  std::set<std::string_view> distinct(items.begin(), items.end());
  // Holding the write lock from the first read until the batch is written keeps other writers from
  // changing an item between the existence check and the write. For example, with "a" present,
  // kPutMissing on {"a","a","b"} writes only b and returns 1.
  auto write_lock = a.LockWrites();
  rocksdb::WriteBatch batch;
  int64_t changed = 0;
  std::string ignored;
  for (std::string_view item : distinct) {
    std::string rkey = ItemKey(prefix, item);
    rocksdb::Status s = a.rdb->Get(rocksdb::ReadOptions(), rkey, &ignored);
    // A read error abandons the whole call with 0 and nothing written.
    if (!s.ok() && !s.IsNotFound()) return {0, StatusError(s)};
    if (change == ItemChange::kPutMissing) {
      if (s.ok()) continue;
      batch.Put(rkey, "");
    } else {
      if (s.IsNotFound()) continue;
      batch.Delete(rkey);
    }
    ++changed;
  }
  // All changes land in one batch write, or none do.
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return {0, StatusError(s)};
  return {changed, {}};
}

base::Error ClosedError() {
  return base::Error("store is closed");
}

// write_mu_ makes writers run one at a time, including the sweeper's batches.
std::unique_lock<std::mutex> Access::LockWrites() const {
  return std::unique_lock<std::mutex>(core->write_mu_);
}

StoreCore::~StoreCore() {
  Close();
}

base::Error StoreCore::Open(const std::string& dir, const StoreOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("create store folder {} failed:{}", dir, ec.message());

  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.compression = PickCompression();
  // Keeps the engine's own info log from piling up in the folder.
  opts.keep_log_file_num = 5;
  rocksdb::BlockBasedTableOptions table;
  // Many reads ask for fields that do not exist (e.g. absent ".lmt" companions).
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(opts, dir, &raw);
  if (!s.ok()) {
    if (IsLockError(s)) {
      return base::Errorf("store folder {} is already in use by another opener: {}", dir,
                          s.ToString());
    }
    return base::Errorf("open store {} failed:{}", dir, s.ToString());
  }
  {
    // rdb_ is set under the exclusive lock, so no Access can see it half set.
    std::unique_lock lock(state_mu_);
    rdb_.reset(raw);
  }
  // The sweeper starts only after rdb_ is set, and it captures this. Close, also run by the
  // destructor, joins it before the core goes away.
  sweeper_ = std::jthread([this, interval = options.expiry_sweep_interval](std::stop_token stop) {
    SweepLoop(stop, interval);
  });
  return {};
}

base::Error StoreCore::Close() {
  // close_mu_ makes concurrent closes wait for each other. Setting closing_ first makes new
  // Acquire calls return an empty Access.
  std::lock_guard close_lock(close_mu_);
  closing_ = true;
  // The sweeper is stopped before the exclusive lock is taken, because a sweep holds the shared
  // lock for its whole pass.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  // This lock waits for every outstanding Access to be released. A second Close finds rdb_ empty
  // and returns no error.
  std::unique_lock lock(state_mu_);
  if (!rdb_) return {};
  // The log is written on every write; syncing it makes a clean close
  // survive a power cut as well.
  rocksdb::Status sync = rdb_->SyncWAL();
  rocksdb::Status close = rdb_->Close();
  rdb_.reset();
  // Both steps always run. A sync failure is reported ahead of a close failure.
  if (!sync.ok()) return StatusError(sync);
  if (!close.ok()) return StatusError(close);
  return {};
}

Access StoreCore::Acquire() {
  if (closing_) return Access{};
  // The Access holds the shared lock for as long as it lives, so Close cannot free rdb_ while it
  // is in use.
  Access access{std::shared_lock(state_mu_), nullptr, this};
  access.rdb = rdb_.get();
  return access;
}

void StoreCore::SweepLoop(std::stop_token stop, std::chrono::milliseconds interval) {
  std::unique_lock lock(sweep_mu_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so each wait lasts the full interval unless a stop is
    // requested. sweep_mu_ is released while a sweep runs.
    sweep_cv_.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    SweepExpired(NowMs());
    lock.lock();
  }
}

void StoreCore::SweepExpired(uint64_t now_ms) {
  // The shared lock keeps Close from freeing rdb between batches, and rdb_ is empty once the store
  // is closed.
  std::shared_lock state(state_mu_);
  rocksdb::DB* rdb = rdb_.get();
  if (!rdb) return;
  for (int db = 0; db < kDatabaseCount; ++db) {
    const std::string prefix = KindPrefix(db, Kind::kExpiry);
    for (;;) {
      // Index suffixes ([expire-at] key) that are due, oldest first.
      std::vector<std::string> due;
      rocksdb::Status s =
          ScanPrefix(rdb, rocksdb::ReadOptions(), prefix, [&](std::string_view suffix, auto) {
            // The scan stops at the first entry not yet due, since entries are sorted by time. An
            // entry too short to hold a time is collected as due.
            if (suffix.size() >= kExpiryBytes && DecodeFixed64(suffix.data()) > now_ms) {
              return false;
            }
            due.emplace_back(suffix);
            return due.size() < kSweepBatch;
          });
      // A failed pass is simply retried on the next tick.
      if (!s.ok() || due.empty()) break;

      // The write lock is taken for each batch, so ordinary writers get in between batches.
      auto write_lock = std::unique_lock(write_mu_);
      rocksdb::WriteBatch batch;
      for (const std::string& suffix : due) {
        batch.Delete(prefix + suffix);
        // A short entry has only its index key deleted, and no value is touched.
        if (suffix.size() < kExpiryBytes) continue;
        std::string_view key = std::string_view(suffix).substr(kExpiryBytes);
        auto [value, err] = ReadPlain(rdb, db, key);
        // Only a value still carrying this expiry goes; one rewritten since
        // (Set, SetEx, Expire) merely leaves a stale index entry behind.
        if (!err && value.found && value.expire_at_ms == DecodeFixed64(suffix.data())) {
          batch.Delete(ValueKey(db, key));
        }
      }
      // A failed write ends this database's pass. Fewer than kSweepBatch entries means nothing due
      // is left.
      if (!rdb->Write(rocksdb::WriteOptions(), &batch).ok()) break;
      write_lock.unlock();
      if (due.size() < kSweepBatch) break;
    }
  }
}

}  // namespace internal

// The core is shared, and each DB handle is given the same core.
std::pair<std::unique_ptr<Store>, base::Error> Store::Open(const std::string& dir,
                                                           StoreOptions options) {
  auto core = std::make_shared<internal::StoreCore>();
  if (base::Error err = core->Open(dir, options)) return {nullptr, err};
  return {std::unique_ptr<Store>(new Store(std::move(core))), base::Error()};
}

Store::~Store() {
  Close();
}

std::pair<DB, base::Error> Store::Select(int index) const {
  // The index is range-checked before use. An Acquire with no rdb means the store is closed, and
  // the Access is released again on return.
  if (index < 0 || index >= kDatabaseCount) {
    return {DB(), base::Errorf("invalid db index {}", index)};
  }
  auto access = core_->Acquire();
  if (!access.rdb) return {DB(), internal::ClosedError()};
  return {DB(core_, index), {}};
}

// Also run by the destructor. A repeated Close finds nothing to close and returns no error.
base::Error Store::Close() {
  return core_->Close();
}

}  // namespace velmor::db
