#include "db/store.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "db/store_internal.h"
#include "db/test_util.h"

namespace velmor::db {
namespace {

using namespace std::chrono_literals;
using Members = std::vector<std::string>;

// ---- Crash child: started by the durability test through fork and exec ----

constexpr char kChildDirEnv[] = "VELMOR_STORE_CRASH_CHILD_DIR";
constexpr char kChildFdEnv[] = "VELMOR_STORE_CRASH_CHILD_FD";

// Writes one record of each kind per step and reports the step number on
// the pipe once all three writes are acknowledged, until killed.
[[noreturn]] void RunCrashChild(const char* dir, int ack_fd) {
  auto [store, err] = Store::Open(dir);
  if (err) _exit(2);
  auto [db, sel_err] = store->Select(3);
  if (sel_err) _exit(3);
  for (int32_t i = 0;; ++i) {
    std::string n = std::to_string(i);
    if (db.HSet("hash", "f" + n, "v" + n) || db.SAdd("set", {"m" + n}).second ||
        db.Set("k" + n, "v" + n)) {
      _exit(4);
    }
    if (write(ack_fd, &i, sizeof i) != sizeof i) _exit(5);
  }
}

// Runs before main when this binary is started as the crash child.
[[maybe_unused]] const bool kStartedAsChild = [] {
  const char* dir = std::getenv(kChildDirEnv);
  const char* fd = std::getenv(kChildFdEnv);
  if (dir && fd) RunCrashChild(dir, std::atoi(fd));
  return false;
}();

// ---- Helpers ----

std::string MakeTempDir() {
  return base::testing::MakeTempDir("velmor-store-");
}

// Every RocksDB key in `dir`, read through a read-only instance so that it
// works while the store itself is open. Empty result and false on failure.
bool RawKeys(const std::string& dir, std::vector<std::string>* keys) {
  keys->clear();
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(rocksdb::Options(), dir, &raw).ok()) return false;
  std::unique_ptr<rocksdb::DB> rdb(raw);
  std::unique_ptr<rocksdb::Iterator> it(rdb->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys->push_back(it->key().ToString());
  return it->status().ok();
}

using base::testing::Eventually;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    auto [store, err] = Store::Open(dir_);
    ASSERT_FALSE(err) << err.Text();
    store_ = std::move(store);
    db_ = Select(0);
  }
  DB Select(int index) {
    auto [db, err] = store_->Select(index);
    EXPECT_FALSE(err) << err.Text();
    return db;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  DB db_;
};

// ---- Plain values ----

TEST_F(StoreTest, PlainValuesSetGetDelete) {
  auto [missing, err] = db_.Get("nope");
  EXPECT_FALSE(err);
  EXPECT_EQ(missing, "");

  const std::string binary("a\0b\xff", 4);
  ASSERT_FALSE(db_.Set("k1", binary));
  ASSERT_FALSE(db_.Set("k2", "two"));
  ASSERT_FALSE(db_.Set("k2", "second"));
  EXPECT_EQ(db_.Get("k1").first, binary);
  EXPECT_EQ(db_.Get("k2").first, "second");
  EXPECT_TRUE(db_.Exists("k1").first);
  EXPECT_FALSE(db_.Exists("nope").first);

  // An empty value exists and reads as empty.
  ASSERT_FALSE(db_.Set("empty", ""));
  EXPECT_TRUE(db_.Exists("empty").first);

  auto [deleted, del_err] = db_.Del({"k1", "k1", "nope", "k2"});
  EXPECT_FALSE(del_err);
  EXPECT_EQ(deleted, 2);
  EXPECT_FALSE(db_.Exists("k1").first);
  EXPECT_EQ(db_.Del({"k1"}).first, 0);
}

TEST_F(StoreTest, ExpireAndTTL) {
  EXPECT_EQ(db_.TTL("nope").first, -2);
  EXPECT_FALSE(db_.Expire("nope", 10).first);
  EXPECT_TRUE(db_.SetEx("k", 0, "v"));  // a non-positive expiry is refused
  EXPECT_TRUE(db_.SetEx("k", -5, "v"));
  EXPECT_FALSE(db_.Exists("k").first);

  ASSERT_FALSE(db_.Set("k", "v"));
  EXPECT_EQ(db_.TTL("k").first, -1);

  ASSERT_FALSE(db_.SetEx("k", 100, "v2"));
  EXPECT_EQ(db_.Get("k").first, "v2");
  auto ttl = db_.TTL("k").first;
  EXPECT_TRUE(ttl == 100 || ttl == 99) << ttl;

  auto [set, err] = db_.Expire("k", 500);
  EXPECT_FALSE(err);
  EXPECT_TRUE(set);
  ttl = db_.TTL("k").first;
  EXPECT_TRUE(ttl == 500 || ttl == 499) << ttl;
  EXPECT_EQ(db_.Get("k").first, "v2");  // Expire keeps the value

  // Set clears the expiry, like Redis.
  ASSERT_FALSE(db_.Set("k", "v3"));
  EXPECT_EQ(db_.TTL("k").first, -1);

  // A huge expiry neither overflows nor expires the key at once.
  EXPECT_TRUE(db_.Expire("k", INT64_MAX).first);
  EXPECT_GT(db_.TTL("k").first, 0);
  EXPECT_EQ(db_.Get("k").first, "v3");

  // Expire with zero deletes.
  EXPECT_TRUE(db_.Expire("k", 0).first);
  EXPECT_EQ(db_.TTL("k").first, -2);
  EXPECT_FALSE(db_.Exists("k").first);
}

TEST_F(StoreTest, ExpiredKeysVanishAndTheSweeperRemovesOnlyThemFromDisk) {
  ASSERT_FALSE(db_.SetEx("gone", 1, "v"));
  ASSERT_FALSE(db_.SetEx("rewritten", 1, "v"));
  ASSERT_FALSE(db_.Set("rewritten", "kept"));  // leaves a stale index entry
  ASSERT_FALSE(db_.SetEx("extended", 1, "v"));
  ASSERT_TRUE(db_.Expire("extended", 1000).first);

  ASSERT_TRUE(Eventually([&] { return db_.Get("gone").first.empty(); }));
  EXPECT_FALSE(db_.Exists("gone").first);
  EXPECT_EQ(db_.TTL("gone").first, -2);
  EXPECT_FALSE(db_.Expire("gone", 10).first);

  // The sweeper deletes the expired value and every due index entry; the
  // only index entry left is the one of "extended".
  const std::string gone_key = internal::ValueKey(0, "gone");
  const std::string index_prefix = internal::KindPrefix(0, internal::Kind::kExpiry);
  std::vector<std::string> keys;
  ASSERT_TRUE(Eventually([&] {
    if (!RawKeys(dir_, &keys)) return false;
    int index_entries = 0;
    bool value_left = false;
    for (const auto& k : keys) {
      if (k.starts_with(index_prefix)) ++index_entries;
      if (k == gone_key) value_left = true;
    }
    return !value_left && index_entries == 1;
  }));
  EXPECT_EQ(db_.Get("rewritten").first, "kept");
  EXPECT_EQ(db_.Get("extended").first, "v");
  EXPECT_EQ(db_.TTL("rewritten").first, -1);
}

// ---- Hashes ----

TEST_F(StoreTest, HashFields) {
  auto [missing, err] = db_.HGet("h", "f");
  EXPECT_FALSE(err);
  EXPECT_EQ(missing, "");
  EXPECT_FALSE(db_.HKeyExists("h").first);
  EXPECT_TRUE(db_.HGetAll("h").first.empty());

  ASSERT_FALSE(db_.HSet("h", "b", "2"));
  ASSERT_FALSE(db_.HMset("h", {{"c", "3"}, {"a", "1"}, {"empty", ""}, {"c", "33"}}));
  EXPECT_EQ(db_.HGet("h", "b").first, "2");
  EXPECT_EQ(db_.HGet("h", "c").first, "33");  // the later pair wins
  EXPECT_TRUE(db_.HKeyExists("h").first);
  EXPECT_TRUE(db_.HExists("h", "empty").first);
  EXPECT_FALSE(db_.HExists("h", "zz").first);

  auto [values, mget_err] = db_.HMget("h", {"c", "zz", "a"});
  EXPECT_FALSE(mget_err);
  EXPECT_EQ(values, (Members{"33", "", "1"}));
  EXPECT_EQ(db_.HMget("nope", {"a"}).first, (Members{""}));

  EXPECT_EQ(db_.HGetAll("h").first,
            (std::vector<FieldValue>{{"a", "1"}, {"b", "2"}, {"c", "33"}, {"empty", ""}}));
  EXPECT_EQ(db_.HKeys("h").first, (Members{"a", "b", "c", "empty"}));

  auto [deleted, del_err] = db_.HDel("h", {"a", "a", "zz", "empty"});
  EXPECT_FALSE(del_err);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(db_.HDel("h", {"a"}).first, 0);
  EXPECT_EQ(db_.HDel("nope", {"a"}).first, 0);
  EXPECT_EQ(db_.HDel("h", {"b", "c"}).first, 2);
  EXPECT_FALSE(db_.HKeyExists("h").first);
}

// ---- Sets ----

TEST_F(StoreTest, SetMembers) {
  EXPECT_EQ(db_.SCard("s").first, 0);
  EXPECT_TRUE(db_.SMembers("s").first.empty());

  auto [added, err] = db_.SAdd("s", {"b", "a", "b", "c"});
  EXPECT_FALSE(err);
  EXPECT_EQ(added, 3);
  EXPECT_EQ(db_.SAdd("s", {"a", "d"}).first, 1);
  EXPECT_EQ(db_.SMembers("s").first, (Members{"a", "b", "c", "d"}));
  EXPECT_EQ(db_.SCard("s").first, 4);
  EXPECT_TRUE(db_.SIsMember("s", "a").first);
  EXPECT_FALSE(db_.SIsMember("s", "z").first);
  EXPECT_FALSE(db_.SIsMember("nope", "a").first);

  EXPECT_EQ(db_.SRem("s", {"a", "a", "z"}).first, 1);
  EXPECT_EQ(db_.SRem("nope", {"a"}).first, 0);
  EXPECT_EQ(db_.SClear("s").first, 3);
  EXPECT_EQ(db_.SCard("s").first, 0);
  EXPECT_EQ(db_.SClear("s").first, 0);
}

// ---- Batches and multi-key reads ----

// An Update step reads what it staged, other keys and other databases stay
// apart, and the step's writes land together or not at all.
TEST_F(StoreTest, UpdateStepsReadTheirOwnWritesAndApplyAllOrNothing) {
  ASSERT_FALSE(db_.HSet("h", "a", "1"));
  ASSERT_FALSE(db_.SAdd("s", {"m1", "m2", "x1"}).second);
  DB other = Select(2);
  ASSERT_FALSE(other.SAdd("s", {"elsewhere"}).second);

  base::Error err = db_.Update([&](Batch& b) -> base::Error {
    EXPECT_EQ(b.HGet("h", "a").first, "1");
    b.HSet("h", "a", "2");
    b.HSet("h", "b", "3");
    b.HDel("h", "b");
    EXPECT_EQ(b.HGet("h", "a").first, "2");
    EXPECT_EQ(b.HGet("h", "b").first, "");
    b.SRem("s", "m1");
    b.SAdd("s", "m3");
    EXPECT_FALSE(b.SIsMember("s", "m1").first);
    EXPECT_TRUE(b.SIsMember("s", "m3").first);
    EXPECT_EQ(b.SMembers("s").first, (Members{"m2", "m3", "x1"}));
    EXPECT_EQ(b.SMembers("s", "m").first, (Members{"m2", "m3"}));
    EXPECT_EQ(b.HGetAll("h").first, (std::vector<FieldValue>{{"a", "2"}}));
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(db_.HGetAll("h").first, (std::vector<FieldValue>{{"a", "2"}}));
  EXPECT_EQ(db_.SMembers("s").first, (Members{"m2", "m3", "x1"}));
  EXPECT_EQ(other.SMembers("s").first, (Members{"elsewhere"}));

  err = db_.Update([&](Batch& b) -> base::Error {
    b.HSet("h", "a", "lost");
    b.SAdd("s", "lost");
    b.SRem("s", "m2");
    return base::Error("step failed");
  });
  EXPECT_EQ(err.Text(), "step failed");
  EXPECT_EQ(db_.HGet("h", "a").first, "2");
  EXPECT_EQ(db_.SMembers("s").first, (Members{"m2", "m3", "x1"}));

  store_->Close();
  EXPECT_EQ(db_.Update([](Batch&) { return base::Error(); }).Text(), "store is closed");
}

TEST_F(StoreTest, ReadsOfManyHashesAndOfMembersByPrefix) {
  ASSERT_FALSE(db_.HMset("h2", {{"b", "2"}, {"a", "1"}}));
  ASSERT_FALSE(db_.HMset("h1", {{"z", "26"}}));
  // A key that extends another must not leak into it.
  ASSERT_FALSE(db_.HMset("h10", {{"c", "3"}}));
  auto [all, err] = db_.HGetAllMany({"h2", "missing", "h1", "h2"});
  ASSERT_FALSE(err) << err.Text();
  using Fields = std::vector<FieldValue>;
  EXPECT_EQ(all, (std::vector<Fields>{{{"a", "1"}, {"b", "2"}}, {}, {{"z", "26"}},
                                      {{"a", "1"}, {"b", "2"}}}));
  EXPECT_TRUE(db_.HGetAllMany({}).first.empty());

  ASSERT_FALSE(db_.SAdd("s", {"1:ak", "1:bk", "2:abk", "1:a"}).second);
  EXPECT_EQ(db_.SMembersWithPrefix("s", "1:a").first, (Members{"1:a", "1:ak"}));
  EXPECT_EQ(db_.SMembersWithPrefix("s", "").first, db_.SMembers("s").first);
  EXPECT_TRUE(db_.SMembersWithPrefix("s", "3:").first.empty());
  EXPECT_TRUE(db_.SMembersWithPrefix("nope", "1:").first.empty());
}

TEST_F(StoreTest, SetAlgebraAndStore) {
  ASSERT_FALSE(db_.SAdd("A", {"a", "b", "c"}).second);
  ASSERT_FALSE(db_.SAdd("B", {"b", "c", "d"}).second);
  ASSERT_FALSE(db_.SAdd("C", {"c", "x"}).second);

  enum Op { kUnion, kDiff, kInter };
  struct Case {
    Op op;
    Members keys;
    Members want;
  } cases[] = {
      {kUnion, {"A", "B"}, {"a", "b", "c", "d"}},
      {kUnion, {"missing", "C"}, {"c", "x"}},
      {kUnion, {}, {}},
      {kDiff, {"A", "B"}, {"a"}},
      {kDiff, {"B", "A", "C"}, {"d"}},
      {kDiff, {"A", "missing"}, {"a", "b", "c"}},
      {kDiff, {"missing", "A"}, {}},
      {kInter, {"A", "B"}, {"b", "c"}},
      {kInter, {"A", "B", "C"}, {"c"}},
      {kInter, {"A", "missing"}, {}},
      {kInter, {"C"}, {"c", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << c.op << " keys " << ::testing::PrintToString(c.keys));
    auto read = c.op == kUnion  ? db_.SUnion(c.keys)
                : c.op == kDiff ? db_.SDiff(c.keys)
                                : db_.SInter(c.keys);
    EXPECT_FALSE(read.second);
    EXPECT_EQ(read.first, c.want);

    // The store form replaces whatever the destination held.
    ASSERT_FALSE(db_.SAdd("dst", {"stale", "a"}).second);
    auto stored = c.op == kUnion  ? db_.SUnionStore("dst", c.keys)
                  : c.op == kDiff ? db_.SDiffStore("dst", c.keys)
                                  : db_.SInterStore("dst", c.keys);
    EXPECT_FALSE(stored.second);
    EXPECT_EQ(stored.first, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(db_.SMembers("dst").first, c.want);
  }

  // The destination may be one of the sources.
  EXPECT_EQ(db_.SUnionStore("A", {"A", "C"}).first, 4);
  EXPECT_EQ(db_.SMembers("A").first, (Members{"a", "b", "c", "x"}));
  EXPECT_EQ(db_.SDiffStore("A", {"A", "A"}).first, 0);
  EXPECT_EQ(db_.SCard("A").first, 0);
}

// ---- Encoding: no collisions between keys, fields, kinds and databases ----

TEST_F(StoreTest, SeparatorsAndBinaryBytesDoNotCollide) {
  using namespace std::string_literals;
  // Pairs that a "key|field" or NUL-separated layout would merge, keys
  // ending in 0xff (prefix successor carry) and a key longer than one
  // varint byte of length.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a|b", "c"},
      {"a", "b|c"},
      {"a", "|b|c"},
      {"a\0b"s, "c"},
      {"a", "b\0c"s},
      {"", "ab"},
      {"a", "b"},
      {"ab", ""},
      {"\xff", "\x01"},
      {"\xff\xff", ""},
      {"\xff", "\xff"},
      {std::string(128, 'k'), "f"},
      {std::string(127, 'k'), "kf"},
      {"\x02", "ab"},
      {"", "\002ab"},  // a field that looks like a length byte
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_FALSE(db_.HSet(pairs[i].first, pairs[i].second, std::to_string(i)));
    ASSERT_FALSE(db_.SAdd(pairs[i].first, {pairs[i].second}).second);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, field] = pairs[i];
    SCOPED_TRACE(::testing::Message() << "pair " << i);
    EXPECT_EQ(db_.HGet(key, field).first, std::to_string(i));
    // Each key sees exactly the fields written under it.
    Members want_fields;
    for (const auto& [k, f] : pairs) {
      if (k == key) want_fields.push_back(f);
    }
    std::sort(want_fields.begin(), want_fields.end());
    EXPECT_EQ(db_.HKeys(key).first, want_fields);
    EXPECT_EQ(db_.SMembers(key).first, want_fields);
  }
}

TEST_F(StoreTest, KindsAndDatabasesAreSeparate) {
  DB other = Select(1);
  ASSERT_FALSE(db_.Set("key", "plain"));
  ASSERT_FALSE(db_.HSet("key", "f", "hash"));
  ASSERT_FALSE(db_.SAdd("key", {"member"}).second);

  EXPECT_EQ(db_.Get("key").first, "plain");
  EXPECT_EQ(db_.HGetAll("key").first, (std::vector<FieldValue>{{"f", "hash"}}));
  EXPECT_EQ(db_.SMembers("key").first, (Members{"member"}));

  EXPECT_FALSE(other.Exists("key").first);
  EXPECT_FALSE(other.HKeyExists("key").first);
  EXPECT_EQ(other.SCard("key").first, 0);
  ASSERT_FALSE(other.Set("key", "other db"));
  EXPECT_EQ(db_.Get("key").first, "plain");

  // Deleting one kind leaves the others alone.
  EXPECT_EQ(db_.Del({"key"}).first, 1);
  EXPECT_TRUE(db_.HKeyExists("key").first);
  EXPECT_EQ(db_.SClear("key").first, 1);
  EXPECT_EQ(db_.HGet("key", "f").first, "hash");
  EXPECT_EQ(other.Get("key").first, "other db");
}

// ---- Lifecycle ----

TEST_F(StoreTest, SelectCloseAndReopen) {
  EXPECT_TRUE(store_->Select(-1).second);
  EXPECT_TRUE(store_->Select(kDatabaseCount).second);
  DB last = Select(kDatabaseCount - 1);
  ASSERT_FALSE(last.Set("k", "v"));
  ASSERT_FALSE(db_.HSet("h", "f", "v"));

  // The same folder cannot be opened twice in this process either.
  auto [second, open_err] = Store::Open(dir_);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(open_err.Text().find("already in use"), std::string::npos) << open_err.Text();

  ASSERT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close());  // closing twice is harmless
  EXPECT_EQ(db_.HGet("h", "f").second.Text(), "store is closed");
  EXPECT_EQ(last.Set("k", "v").Text(), "store is closed");
  EXPECT_TRUE(store_->Select(0).second);
  EXPECT_EQ(DB().Get("k").second.Text(), "store is closed");

  Reopen();
  EXPECT_EQ(Select(kDatabaseCount - 1).Get("k").first, "v");
  EXPECT_EQ(db_.HGet("h", "f").first, "v");
}

TEST_F(StoreTest, ConcurrentWritersCountEachChangeOnce) {
  constexpr int kThreads = 4;
  constexpr int kMembers = 500;
  Members members;
  for (int i = 0; i < kMembers; ++i) members.push_back("m" + std::to_string(i));
  std::vector<FieldValue> fields;
  for (const auto& m : members) fields.push_back({m, "v"});

  // A lost race shows only now and then, so the race is run a few times.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string set = "s" + std::to_string(round);
    const std::string hash = "h" + std::to_string(round);
    ASSERT_FALSE(db_.HMset(hash, fields));
    std::atomic<int64_t> added{0};
    std::atomic<int64_t> deleted{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();  // all threads race through the same members
        for (const auto& m : members) {
          added += db_.SAdd(set, {m}).first;
          deleted += db_.HDel(hash, {m}).first;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(added.load(), kMembers);
    EXPECT_EQ(deleted.load(), kMembers);
    EXPECT_EQ(db_.SCard(set).first, kMembers);
  }
}

// A child process writes and acknowledges records through a pipe until it
// is killed with SIGKILL; every acknowledged write must be there afterwards.
// While the child holds the folder, opening it here must fail.
TEST(StoreDurabilityTest, AcknowledgedWritesSurviveSigkillAndTheFolderIsLocked) {
  std::string dir = MakeTempDir();
  auto [pid, readFd] = testing::StartChildOfThisProgram(kChildDirEnv, dir, kChildFdEnv);
  ASSERT_GE(pid, 0);

  auto read_ack = [&](int32_t* ack) { return read(readFd, ack, sizeof *ack) == sizeof *ack; };
  int32_t last = -1;
  int32_t ack;
  while (last < 300 && read_ack(&ack)) last = ack;
  ASSERT_GE(last, 300) << "the child stopped early";

  auto [locked, lock_err] = Store::Open(dir);
  EXPECT_EQ(locked, nullptr);
  EXPECT_NE(lock_err.Text().find("already in use"), std::string::npos) << lock_err.Text();

  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  while (read_ack(&ack)) last = ack;  // acknowledgements still in the pipe
  close(readFd);

  auto [store, err] = Store::Open(dir);
  ASSERT_FALSE(err) << err.Text();
  DB db = store->Select(3).first;
  EXPECT_GE(db.SCard("set").first, last + 1);
  for (int32_t i = 0; i <= last; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(db.HGet("hash", "f" + n).first, "v" + n) << i;
    ASSERT_TRUE(db.SIsMember("set", "m" + n).first) << i;
    ASSERT_EQ(db.Get("k" + n).first, "v" + n) << i;
  }
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::db
