// Plain values with expiry.
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <set>

#include "db/store.h"
#include "db/store_internal.h"

namespace velmor::db {
namespace internal {

// Reads the raw stored bytes and splits them into the 8-byte expiry header and the data. A missing
// key answers found = false with no error. Expiry is not checked here: callers decide liveness
// with LiveAt, so Del and Expire can still see and clean up an expired value.
std::pair<PlainValue, base::Error> ReadPlain(rocksdb::DB* rdb, int db, std::string_view key) {
  std::string raw;
  rocksdb::Status s = rdb->Get(rocksdb::ReadOptions(), ValueKey(db, key), &raw);
  if (s.IsNotFound()) return {PlainValue{}, {}};
  if (!s.ok()) return {PlainValue{}, StatusError(s)};
  // Anything shorter than the header cannot hold an expiry time, so it is reported rather than
  // decoded.
  if (raw.size() < kExpiryBytes) return {PlainValue{}, base::Error("corrupt plain value in store")};
  PlainValue value;
  value.found = true;
  value.expire_at_ms = DecodeFixed64(raw.data());
  value.data = raw.substr(kExpiryBytes);
  return {std::move(value), base::Error()};
}

}  // namespace internal

namespace {

using internal::Access;
using internal::ClosedError;
using internal::ExpiryKey;
using internal::NowMs;
using internal::ReadPlain;
using internal::StatusError;
using internal::ValueKey;

// Longest expiry accepted; longer ones are cut to it (about 31,000 years)
// so that the millisecond arithmetic cannot overflow.
constexpr int64_t kMaxExpireSeconds = 1'000'000'000'000;

// Callers pass only positive `seconds`. Clamping comes before the multiply: INT64_MAX seconds
// becomes 1e12, times 1000 is 1e15 ms, and adding now stays far below the uint64 limit.
uint64_t ExpireAt(uint64_t now_ms, int64_t seconds) {
  return now_ms + static_cast<uint64_t>(std::min(seconds, kMaxExpireSeconds)) * 1000;
}

}  // namespace

std::pair<std::string, base::Error> DB::Get(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {"", ClosedError()};
  auto [value, err] = ReadPlain(a.rdb, index_, key);
  // Missing and expired values both answer an empty string with no error; a read error passes
  // through, also with an empty string.
  if (err || !value.LiveAt(NowMs())) return {"", err};
  return {std::move(value.data), base::Error()};
}

base::Error DB::Set(std::string_view key, std::string_view value) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return ClosedError();
  // Taken even for a single Put, so this write cannot land between the read and the write of
  // another writer's read-modify-write, such as Del, Expire or the sweeper.
  auto write_lock = a.LockWrites();
  // Any expiry index entry of an earlier SetEx is now stale; the sweeper
  // drops it without touching this value.
  rocksdb::Status s =
      a.rdb->Put(rocksdb::WriteOptions(), ValueKey(index_, key), internal::EncodeValue(0, value));
  return s.ok() ? base::Error() : StatusError(s);
}

base::Error DB::SetEx(std::string_view key, int64_t seconds, std::string_view value) const {
  if (seconds <= 0) return base::Errorf("invalid expire time {}", seconds);
  Access a = internal::Acquire(core_);
  if (!a.rdb) return ClosedError();
  auto write_lock = a.LockWrites();
  // Computed under the write lock. Any index entry left by an earlier SetEx of this key is not
  // deleted here and becomes stale for the sweeper.
  uint64_t at = ExpireAt(NowMs(), seconds);
  // The value and its index entry go in one batch, so either both are written or neither.
  rocksdb::WriteBatch batch;
  batch.Put(ValueKey(index_, key), internal::EncodeValue(at, value));
  batch.Put(ExpiryKey(index_, at, key), "");
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  return s.ok() ? base::Error() : StatusError(s);
}

std::pair<int64_t, base::Error> DB::Del(const std::vector<std::string>& keys) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  auto write_lock = a.LockWrites();
  uint64_t now = NowMs();
  // Deduplicates, so a repeated key is read and counted once: {"k1", "k1", "nope", "k2"} answers
  // 2. The views point into `keys`, which outlives the loop.
  std::set<std::string_view> distinct(keys.begin(), keys.end());
  rocksdb::WriteBatch batch;
  int64_t deleted = 0;
  for (std::string_view key : distinct) {
    auto [value, err] = ReadPlain(a.rdb, index_, key);
    // A read error returns before anything is written, so nothing is deleted.
    if (err) return {0, err};
    if (!value.found) continue;
    // An expired value is removed too, but counts as already gone.
    if (value.LiveAt(now)) ++deleted;
    batch.Delete(ValueKey(index_, key));
    if (value.expire_at_ms != 0) batch.Delete(ExpiryKey(index_, value.expire_at_ms, key));
  }
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return {0, StatusError(s)};
  return {deleted, {}};
}

std::pair<bool, base::Error> DB::Exists(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {false, ClosedError()};
  auto [value, err] = ReadPlain(a.rdb, index_, key);
  // On a read error the answer is false together with the error.
  return {!err && value.LiveAt(NowMs()), err};
}

std::pair<bool, base::Error> DB::Expire(std::string_view key, int64_t seconds) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {false, ClosedError()};
  auto write_lock = a.LockWrites();
  uint64_t now = NowMs();
  auto [value, err] = ReadPlain(a.rdb, index_, key);
  if (err) return {false, err};
  // A missing or expired key answers false with no write; an expired value is left for the
  // sweeper.
  if (!value.LiveAt(now)) return {false, {}};

  rocksdb::WriteBatch batch;
  // The old index entry is keyed by the old time, so it must go whatever the new expiry is.
  if (value.expire_at_ms != 0) batch.Delete(ExpiryKey(index_, value.expire_at_ms, key));
  // A non-positive expiry deletes the value and still answers true.
  if (seconds <= 0) {
    batch.Delete(ValueKey(index_, key));
  } else {
    uint64_t at = ExpireAt(now, seconds);
    batch.Put(ValueKey(index_, key), internal::EncodeValue(at, value.data));
    batch.Put(ExpiryKey(index_, at, key), "");
  }
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return {false, StatusError(s)};
  return {true, {}};
}

std::pair<int64_t, base::Error> DB::TTL(std::string_view key) const {
  Access a = internal::Acquire(core_);
  if (!a.rdb) return {0, ClosedError()};
  uint64_t now = NowMs();
  auto [value, err] = ReadPlain(a.rdb, index_, key);
  if (err) return {0, err};
  if (!value.LiveAt(now)) return {-2, {}};
  if (value.expire_at_ms == 0) return {-1, {}};
  // Rounds to the nearest second: 1499 ms left gives (1499 + 500) / 1000 = 1, and 1500 ms gives 2.
  // LiveAt has already ensured expire_at_ms > now, so the subtraction cannot wrap.
  return {static_cast<int64_t>((value.expire_at_ms - now + 500) / 1000), {}};
}

}  // namespace velmor::db
