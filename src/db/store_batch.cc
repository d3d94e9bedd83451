// DB::Update: one atomic step of reads and writes across hashes and sets,
// staged in a RocksDB write batch with an index so that the step reads its
// own writes.
#include <rocksdb/utilities/write_batch_with_index.h>

#include "db/store.h"
#include "db/store_internal.h"

namespace velmor::db {

using internal::ItemKey;
using internal::ItemPrefix;
using internal::Kind;
using internal::StatusError;

struct Batch::Impl {
  rocksdb::DB* rdb;
  int db;
  // overwrite_key: a later write of a key replaces the earlier one, so reads
  // through the batch see the latest.
  mutable rocksdb::WriteBatchWithIndex batch{rocksdb::BytewiseComparator(), 0, true};

  std::pair<bool, base::Error> Get(const std::string& rkey, std::string* value) const {
    rocksdb::Status s = batch.GetFromBatchAndDB(rdb, rocksdb::ReadOptions(), rkey, value);
    if (s.IsNotFound()) return {false, {}};
    if (!s.ok()) return {false, StatusError(s)};
    return {true, {}};
  }

  // Calls fn(suffix, value) for every key under `prefix`, the staged writes
  // included, in key order.
  template <typename Fn>
  base::Error Scan(const std::string& prefix, Fn&& fn) const {
    std::unique_ptr<rocksdb::Iterator> it(
        batch.NewIteratorWithBase(rdb->NewIterator(rocksdb::ReadOptions())));
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      rocksdb::Slice k = it->key();
      if (!k.starts_with(prefix)) break;
      fn(std::string_view(k.data() + prefix.size(), k.size() - prefix.size()),
         std::string_view(it->value().data(), it->value().size()));
    }
    if (!it->status().ok()) return StatusError(it->status());
    return {};
  }
};

std::pair<std::string, base::Error> Batch::HGet(std::string_view key,
                                                std::string_view field) const {
  std::string value;
  auto [found, err] = impl_->Get(ItemKey(ItemPrefix(impl_->db, Kind::kHash, key), field), &value);
  if (!found) value.clear();
  return {std::move(value), err};
}

std::pair<std::vector<FieldValue>, base::Error> Batch::HGetAll(std::string_view key) const {
  std::vector<FieldValue> out;
  base::Error err = impl_->Scan(ItemPrefix(impl_->db, Kind::kHash, key),
                                [&](std::string_view field, std::string_view value) {
                                  out.push_back({std::string(field), std::string(value)});
                                });
  if (err) return {{}, err};
  return {std::move(out), base::Error()};
}

std::pair<bool, base::Error> Batch::SIsMember(std::string_view key,
                                              std::string_view member) const {
  std::string ignored;
  return impl_->Get(ItemKey(ItemPrefix(impl_->db, Kind::kSet, key), member), &ignored);
}

std::pair<std::vector<std::string>, base::Error> Batch::SMembers(std::string_view key,
                                                                std::string_view prefix) const {
  std::vector<std::string> out;
  base::Error err = impl_->Scan(ItemKey(ItemPrefix(impl_->db, Kind::kSet, key), prefix),
                                [&](std::string_view rest, std::string_view) {
                                  std::string member(prefix);
                                  member.append(rest);
                                  out.push_back(std::move(member));
                                });
  if (err) return {{}, err};
  return {std::move(out), base::Error()};
}

void Batch::HSet(std::string_view key, std::string_view field, std::string_view value) {
  impl_->batch.Put(ItemKey(ItemPrefix(impl_->db, Kind::kHash, key), field), value);
}

void Batch::HDel(std::string_view key, std::string_view field) {
  impl_->batch.Delete(ItemKey(ItemPrefix(impl_->db, Kind::kHash, key), field));
}

void Batch::SAdd(std::string_view key, std::string_view member) {
  impl_->batch.Put(ItemKey(ItemPrefix(impl_->db, Kind::kSet, key), member), "");
}

void Batch::SRem(std::string_view key, std::string_view member) {
  impl_->batch.Delete(ItemKey(ItemPrefix(impl_->db, Kind::kSet, key), member));
}

base::Error DB::Update(const BatchStep& step) const {
  internal::Access a = internal::Acquire(core_);
  if (!a.rdb) return internal::ClosedError();
  Batch::Impl impl{a.rdb, index_};
  Batch batch(&impl);
  // Writers are serialised by this lock, so what the step reads is still
  // current when its batch is written.
  auto write_lock = a.LockWrites();
  if (base::Error err = step(batch)) return err;
  if (impl.batch.GetWriteBatch()->Count() == 0) return {};
  rocksdb::Status s = a.rdb->Write(rocksdb::WriteOptions(), impl.batch.GetWriteBatch());
  return s.ok() ? base::Error() : StatusError(s);
}

}  // namespace velmor::db
