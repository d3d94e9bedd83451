// The child-name index against the child sets it follows: through every
// write of the resource store, for a store written before the index, and
// across a process killed in the middle of its writes.
#include "db/resource_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/field_names.h"
#include "db/resource_store.h"
#include "db/resource_fixture.h"
#include "db/test_util.h"

namespace velmor::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using fixture::Dir;
using fixture::T;

// The directories every test below works in.
constexpr char kHome[] = "home";
constexpr char kA[] = "dir-a";
constexpr char kB[] = "dir-b";

// No error when the index of each of `parents` agrees with its child set.
::testing::AssertionResult IndexAgrees(const DB& store, const std::vector<std::string>& parents) {
  for (const auto& parent : parents) {
    if (base::Error err = VerifyNameIndex(store, parent)) {
      return ::testing::AssertionFailure() << err.Text();
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Named(const DB& store, std::string_view parent, std::string_view name) {
  auto [keys, err] = LiveChildrenNamed(store, parent, name);
  EXPECT_FALSE(err) << err.Text();
  return keys;
}

class NameIndexTest : public testing::StoreFixture {
 protected:
  void Save(const Resource& r, base::Time lmt) {
    auto err = SaveResource(ctx_, db_, &r, lmt).second;
    ASSERT_FALSE(err) << err.Text();
  }
  std::int64_t Rename(const std::string& key, const std::string& name, base::Time lmt) {
    auto [n, err] = WriteResourceName(db_, key, name, lmt)(ctx_);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }
  // A move as the paste flow makes it: out of the old parent's sets, then
  // the parent field.
  void Move(const std::string& key, const std::string& from, const std::string& to,
            base::Time lmt) {
    ASSERT_FALSE(DelResourceRelate(ctx_, db_, from, key).second);
    auto [n, err] = WriteResourceParentKey(db_, ResourceHashKey(key), std::string(fields::kParentKey),
                                           to, key, TrashKind::kLive, lmt)(ctx_);
    ASSERT_FALSE(err) << err.Text();
  }
  void Reopen() {
    store_.reset();
    auto [store, err] = Store::Open(dir_);
    ASSERT_FALSE(err) << err.Text();
    store_ = std::move(store);
    db_ = store_->Select(0).first;
  }
};

// Every kind of write that changes a child set or a name, one after the
// other; after each the index of every directory agrees with its child set
// and the named lookups see the change.
TEST_F(NameIndexTest, IndexFollowsEveryWriteOfTheStore) {
  Resource a = Dir(kA, kHome, "A");
  a.SubResources = {Dir("a1", kA, "x"), Dir("a2", kA, "y"), Dir("a3", kA, "x")};
  Save(Dir(kHome, "", "/"), T(1000));
  Save(a, T(1000));
  Save(Dir(kB, kHome, "B"), T(1000));

  struct Step {
    const char* what;
    std::function<void()> run;
    std::function<void()> expect;
  };
  const std::vector<Step> steps = {
      {"first lookups build the indexes from the child sets",
       [&] {
         EXPECT_THAT(Named(db_, kA, "x"), ElementsAre("a1", "a3"));
         EXPECT_THAT(Named(db_, kB, "x"), IsEmpty());
         EXPECT_THAT(Named(db_, kHome, "A"), ElementsAre(kA));
       },
       [&] { EXPECT_TRUE(ReadNameIndex(db_, kA).first.built); }},
      {"rename", [&] { EXPECT_EQ(Rename("a1", "z", T(2000)), 2); },
       [&] {
         EXPECT_THAT(Named(db_, kA, "x"), ElementsAre("a3"));
         EXPECT_THAT(Named(db_, kA, "z"), ElementsAre("a1"));
       }},
      {"a rename with an older time changes nothing",
       [&] { EXPECT_EQ(Rename("a1", "old", T(1500)), 0); },
       [&] { EXPECT_THAT(Named(db_, kA, "old"), IsEmpty()); }},
      {"a save with a newer name renames",
       [&] {
         Resource r = Dir("a2", kA, "saved");
         Save(r, T(2100));
       },
       [&] {
         EXPECT_THAT(Named(db_, kA, "y"), IsEmpty());
         EXPECT_THAT(Named(db_, kA, "saved"), ElementsAre("a2"));
       }},
      {"move", [&] { Move("a2", kA, kB, T(2200)); },
       [&] {
         EXPECT_THAT(Named(db_, kA, "saved"), IsEmpty());
         EXPECT_THAT(Named(db_, kB, "saved"), ElementsAre("a2"));
       }},
      {"a move with an older time refiles where the field points",
       [&] { Move("a2", kB, kA, T(2150)); },
       [&] {
         EXPECT_THAT(Named(db_, kA, "saved"), IsEmpty());
         EXPECT_THAT(Named(db_, kB, "saved"), ElementsAre("a2"));
       }},
      {"trash", [&] { ASSERT_FALSE(SetResourceAsTrash(ctx_, db_, kA, "a3", T(2300), nullptr)); },
       [&] { EXPECT_THAT(Named(db_, kA, "x"), IsEmpty()); }},
      {"a trashed copy is filed in the trash set only",
       [&] {
         Resource copy = Dir("a3-copy", kB, "x");
         copy.Trash = TrashKind::kTrashed;
         Save(copy, T(2400));
       },
       [&] { EXPECT_THAT(Named(db_, kB, "x"), IsEmpty()); }},
      {"a key filed before its record arrives, then its record",
       [&] {
         SetResourceRelate(ctx_, db_, kB, "early", TrashKind::kLive);
         EXPECT_THAT(Named(db_, kB, ""), ElementsAre("early"));
         Save(Dir("early", kB, "late"), T(2500));
       },
       [&] { EXPECT_THAT(Named(db_, kB, "late"), ElementsAre("early")); }},
      {"a key in two parents' live sets: a new name reaches both",
       [&] {
         SetResourceRelate(ctx_, db_, kA, "early", TrashKind::kLive);
         EXPECT_EQ(Rename("early", "both", T(2600)), 2);
       },
       [&] {
         EXPECT_THAT(Named(db_, kA, "both"), ElementsAre("early"));
         EXPECT_THAT(Named(db_, kB, "both"), ElementsAre("early"));
       }},
      {"trashing a directory takes its live children out of its index",
       [&] {
         Save(Dir("sub", "a1", "inner"), T(2700));
         EXPECT_THAT(Named(db_, "a1", "inner"), ElementsAre("sub"));
         ASSERT_FALSE(SetResourceAsTrash(ctx_, db_, kA, "a1", T(2800), nullptr));
       },
       [&] {
         EXPECT_THAT(Named(db_, kA, "z"), IsEmpty());
         EXPECT_THAT(Named(db_, "a1", "inner"), IsEmpty());
       }},
      {"a step that fails writes neither the set nor the index",
       [&] {
         base::Error failed = db_.Update([&](Batch& batch) -> base::Error {
           batch.SAdd(SubResourcesKey(kA), "ghost");
           if (auto err = IndexLiveChild(batch, kA, "ghost")) return err;
           return base::Error("stop");
         });
         EXPECT_EQ(failed.Text(), "stop");
       },
       [&] { EXPECT_FALSE(db_.SIsMember(SubResourcesKey(kA), "ghost").first); }},
      {"reopen", [&] { Reopen(); }, [&] { EXPECT_THAT(Named(db_, kB, "saved"), ElementsAre("a2")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    step.expect();
    EXPECT_TRUE(IndexAgrees(db_, {kHome, kA, kB, "a1"}));
  }
}

// A store written before the index existed: records and child sets only
// (left entries without the built mark too). The first lookup answers from
// the child set, builds the index, and later writes keep it.
TEST_F(NameIndexTest, StoreWithoutIndexAnswersRightAndGetsBuilt) {
  for (auto [key, name] : {std::pair{"c1", "same"}, {"c2", "same"}, {"c3", "other"}}) {
    ASSERT_FALSE(db_.HMset(ResourceHashKey(key), {{"Key", key}, {"ParentKey", kA}, {"Name", name}}));
    ASSERT_FALSE(db_.SAdd(SubResourcesKey(kA), {key}).second);
  }
  ASSERT_FALSE(db_.SAdd("res|names|" + std::string(kA), {"5:stalec9"}).second);
  ASSERT_FALSE(ReadNameIndex(db_, kA).first.built);

  EXPECT_THAT(Named(db_, kA, "same"), ElementsAre("c1", "c2"));
  EXPECT_THAT(Named(db_, kA, "stale"), IsEmpty());
  EXPECT_THAT(LiveChildNames(db_, kA).first, ElementsAre("other", "same", "same"));
  EXPECT_TRUE(ReadNameIndex(db_, kA).first.built);
  EXPECT_TRUE(IndexAgrees(db_, {kA}));

  EXPECT_EQ(Rename("c1", "new", T(5000)), 2);
  ASSERT_FALSE(DelResourceRelate(ctx_, db_, kA, "c3").second);
  EXPECT_THAT(Named(db_, kA, "same"), ElementsAre("c2"));
  EXPECT_THAT(Named(db_, kA, "new"), ElementsAre("c1"));
  EXPECT_THAT(Named(db_, kA, "other"), IsEmpty());
  EXPECT_TRUE(IndexAgrees(db_, {kA}));
}

// Names are matched byte for byte: no case folding, no trimming, and a name
// that looks like an entry's encoding stays a name.
TEST_F(NameIndexTest, NamesMatchByteForByte) {
  const std::vector<std::string> names = {"Doc", "doc", "doc ", "3:doc", std::string("a\0b", 3),
                                          "新建文件夹", ""};
  Resource a = Dir(kA, kHome, "A");
  for (std::size_t i = 0; i < names.size(); ++i) {
    a.SubResources.push_back(Dir("k" + std::to_string(i), kA, names[i]));
  }
  Save(a, T(1000));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_THAT(Named(db_, kA, names[i]), ElementsAre("k" + std::to_string(i))) << i;
  }
  EXPECT_THAT(Named(db_, kA, "DOC"), IsEmpty());
  EXPECT_THAT(Named(db_, kA, "a"), IsEmpty());
  EXPECT_TRUE(IndexAgrees(db_, {kA}));
}

// ---- A process killed between (and during) its writes ----

constexpr char kCrashDirEnv[] = "VELMOR_NAMES_CRASH_CHILD_DIR";
constexpr char kCrashFdEnv[] = "VELMOR_NAMES_CRASH_CHILD_FD";

// Makes, renames, moves and trashes children of A and B, acknowledging each
// round on the pipe, until killed.
[[noreturn]] void RunCrashChild(const char* dir, int ack_fd) {
  auto [store, err] = Store::Open(dir);
  if (err) _exit(2);
  DB db = store->Select(0).first;
  base::Context ctx;
  for (const char* parent : {kA, kB}) {
    Resource d = Dir(parent, kHome, parent);
    if (SaveResource(ctx, db, &d, T(1)).second) _exit(3);
    if (LiveChildrenNamed(db, parent, "").second) _exit(4);
  }
  auto key = [](int i) { return "c" + std::to_string(i); };
  for (int32_t i = 0;; ++i) {
    Resource c = Dir(key(i), kA, "n" + std::to_string(i % 7));
    if (SaveResource(ctx, db, &c, T(10 + i)).second) _exit(5);
    if (i >= 1 && WriteResourceName(db, key(i - 1), "r" + std::to_string(i % 5), T(10 + i))(ctx)
                      .second) {
      _exit(6);
    }
    if (i >= 2) {
      DelResourceRelate(ctx, db, kA, key(i - 2));
      if (WriteResourceParentKey(db, ResourceHashKey(key(i - 2)), std::string(fields::kParentKey), kB,
                                 key(i - 2), TrashKind::kLive, T(10 + i))(ctx)
              .second) {
        _exit(7);
      }
    }
    if (i >= 3 && SetResourceAsTrash(ctx, db, kB, key(i - 3), T(10 + i), nullptr)) _exit(8);
    if (write(ack_fd, &i, sizeof i) != sizeof i) _exit(9);
  }
}

[[maybe_unused]] const bool kStartedAsCrashChild = [] {
  const char* dir = std::getenv(kCrashDirEnv);
  const char* fd = std::getenv(kCrashFdEnv);
  if (dir && fd) RunCrashChild(dir, std::atoi(fd));
  return false;
}();

TEST(NameIndexCrashTest, KilledWriterLeavesIndexAndChildSetsAgreeing) {
  std::string dir = testing::MakeTempDir();
  auto [pid, readFd] = testing::StartChildOfThisProgram(kCrashDirEnv, dir, kCrashFdEnv);
  ASSERT_GE(pid, 0);
  // Killed at some point of a round after the 60th: inside a write, or
  // between two writes of one operation.
  int32_t last = -1;
  int32_t ack;
  while (last < 60 && read(readFd, &ack, sizeof ack) == sizeof ack) last = ack;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(readFd);
  ASSERT_GE(last, 60) << "the child stopped early, status " << status;

  auto [store, err] = Store::Open(dir);
  ASSERT_FALSE(err) << err.Text();
  DB db = store->Select(0).first;
  EXPECT_GE(db.SCard(SubResourcesKey(kA)).first + db.SCard(SubResourcesKey(kB)).first, 2);
  EXPECT_TRUE(IndexAgrees(db, {kHome, kA, kB}));
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::db
