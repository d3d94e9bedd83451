#include "biz/resource_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_util.h"
#include "biz/resource_guard.h"
#include "biz/resource_load.h"
#include "biz/resource_test_util.h"
#include "conduct/repair/unit_store.h"

namespace velmor::biz {
namespace {

using ::testing::HasSubstr;
using testing::Digest;

class ResourceServiceTest : public testing::NodeFixture {};

TEST_F(ResourceServiceTest, DirTotalSizeCountsLiveDescendants) {
  auto u = MakeUser();
  std::string dir = SaveDir(u.home, "d");
  SaveFile(dir, "a", Digest('a'), 10);
  SaveFile(dir, "b", Digest('b'), 20);
  SaveDir(dir, "empty");
  std::string gone = SaveFile(dir, "gone", Digest('c'), 500);
  ASSERT_FALSE(db::SetResourceAsTrash(ctx_, N().raw, dir, gone, base::Time::Now(), nullptr));
  std::string file = SaveFile(u.home, "f", Digest('d'), 1000);

  struct Case {
    std::string key;
    DirTotal want;
  } cases[] = {{file, {1000, 0, 1}}, {dir, {30, 2, 2}}};
  for (const auto& c : cases) {
    auto [total, err] = GetDirTotalSize(N(), ctx_, c.key);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(total.size, c.want.size);
    EXPECT_EQ(total.dirs, c.want.dirs);
    EXPECT_EQ(total.files, c.want.files);
  }
  auto [none, err] = GetDirTotalSize(N(), ctx_, Key());
  EXPECT_THAT(err.Text(), HasSubstr("GetDirTotalSize, unknown resource kind:0, resKey:"));
}

TEST_F(ResourceServiceTest, DirTotalSizeSurvivesACycle) {
  // Replicated records can point parents at each other; the walk must end.
  auto u = MakeUser();
  std::string a = SaveDir(u.home, "a");
  std::string b = SaveDir(a, "b");
  ASSERT_FALSE(N().raw.SAdd("res|subs|" + b, {a}).second);
  auto [total, err] = GetDirTotalSize(N(), ctx_, a);
  EXPECT_FALSE(err);
  EXPECT_EQ(total.dirs, 2);
}

// Sizes count every level of a tree deeper than users may make (one that
// arrived from a peer).
TEST_F(ResourceServiceTest, DirTotalSizeCountsEveryLevelOfADeepTree) {
  auto u = MakeUser();
  constexpr int kLevels = db::kMaxTreeDepth + 50;
  std::string top = SaveDir(u.home, "top");
  std::string parent = top;
  for (int i = 1; i < kLevels; i++) parent = SaveDir(parent, "d");
  SaveFile(parent, "deep", Digest('a'), 7);
  auto [total, err] = GetDirTotalSize(N(), ctx_, top);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(total.dirs, kLevels);
  EXPECT_EQ(total.files, 1);
  EXPECT_EQ(total.size, 7);
}

TEST_F(ResourceServiceTest, LookupsAnswerAsDocumented) {
  auto [list, lerr] = GetResourcesByKey(N(), ctx_, "u", {});
  EXPECT_EQ(lerr.Text(), "no resKey to Get");

  std::string missing = Key();
  auto [empty, eerr] = GetResourceByKey(N(), ctx_, "u", missing, false);
  ASSERT_FALSE(eerr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Key.empty());

  auto [none, nerr] = GetResourceByKey(N(), ctx_, "u", missing, true);
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Text(), "can not find resource, which key is:" + missing);

  auto u = MakeUser();
  auto [home, herr] = GetResourceByKey(N(), ctx_, "u", u.home, true);
  ASSERT_FALSE(herr);
  EXPECT_EQ(home->SubResources.size(), 4u);
}

// One read of a directory gives what the two loads it replaces gave: the
// record with its live children for the answer, and byte for byte the
// announcement unit the replication builds from the store field by field.
TEST_F(ResourceServiceTest, OneReadGivesTheAnswerAndTheAnnouncementOfTwoLoads) {
  auto u = MakeUser();
  std::string dir = SaveDir(u.home, "d");
  std::string file = SaveFile(dir, "a.txt", Digest('a'), 10);
  ASSERT_FALSE(db::WriteToHash(N().raw, db::ResourceHashKey(file), "Desc", std::string("notes"),
                               base::Time::Now())(ctx_)
                   .second);
  SaveDir(dir, "sub");
  std::string gone = SaveFile(dir, "gone", Digest('b'), 20);
  ASSERT_FALSE(db::SetResourceAsTrash(ctx_, N().raw, dir, gone, base::Time::Now(), nullptr));
  // A child whose record has not arrived, and one whose record has no
  // companion for a field.
  ASSERT_FALSE(N().raw.SAdd(db::SubResourcesKey(dir), {"not-here-yet"}).second);
  ASSERT_FALSE(N().raw.HDel(db::ResourceHashKey(file), {"Size.lmt"}).second);

  for (const auto& key : {dir, u.home, file, std::string("missing")}) {
    SCOPED_TRACE(key);
    auto [tree, err] = ReadTree(N().raw, key, true);
    ASSERT_FALSE(err) << err.Text();

    db::Resource want;
    ASSERT_FALSE(db::LoadResource(ctx_, N().raw, key, &want));
    if (!want.Key.empty()) want.SubResources = db::LoadSubResources(ctx_, N().raw, key).first;
    auto [got, gerr] = TreeWithLiveChildren(ctx_, tree);
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_TRUE(got.Equal(want));
    EXPECT_EQ(got.SubResources.size(), want.SubResources.size());

    repair::Unit loaded = repair::NewResourceUnit(key);
    loaded.Subs.emplace();
    auto [found, lerr] = repair::LoadFullResourceToUnit(ctx_, N().raw, &loaded);
    ASSERT_FALSE(lerr) << lerr.Text();
    auto unit = TreeUnit(ctx_, tree);
    ASSERT_EQ(unit.has_value(), found);
    if (found) EXPECT_EQ(repair::UnitsToJson({*unit}), repair::UnitsToJson({loaded}));
  }
}

// A record that does not decode is left to the replication's own load,
// and a lookup answers its error as before.
TEST_F(ResourceServiceTest, ARecordThatDoesNotDecodeIsNotAnnouncedFromTheRead) {
  auto u = MakeUser();
  std::string dir = SaveDir(u.home, "d");
  ASSERT_FALSE(N().raw.HSet(db::ResourceHashKey(dir), "Size", "many"));
  auto [tree, err] = ReadTree(N().raw, dir, true);
  ASSERT_FALSE(err);
  EXPECT_FALSE(TreeUnit(ctx_, tree).has_value());
  auto [res, lerr] = GetResourceByKey(N(), ctx_, u.user.Key, dir, false);
  EXPECT_THAT(lerr.Text(), HasSubstr("GetResourceByKey load data failed:"));
}

TEST_F(ResourceServiceTest, ContentGoesWithTheLastLiveReference) {
  auto u = MakeUser();
  std::string d = Digest('e');
  PutContent(d);
  std::string one = SaveFile(u.home, "one", d, 7);
  std::string two = SaveFile(u.folders[0], "two", d, 7);
  auto handler = TrashHandler(N());

  ASSERT_FALSE(db::SetResourceAsTrash(ctx_, N().raw, u.home, one, base::Time::Now(), handler));
  EXPECT_TRUE(HasContent(d));
  ASSERT_FALSE(
      db::SetResourceAsTrash(ctx_, N().raw, u.folders[0], two, base::Time::Now(), handler));
  EXPECT_FALSE(HasContent(d));
}

TEST_F(ResourceServiceTest, ADigestThatIsNoDigestDeletesNothing) {
  // A replicated record may carry any text as its digest.
  std::filesystem::create_directories(StoreDir() + "/keep");
  for (std::string bad : std::vector<std::string>{"", "..", "keep", "../upload", std::string(40, 'G')}) {
    db::Resource r;
    r.Key = Key();
    r.Kind = db::ResourceKind::kFile;
    r.Hash = bad;
    OnSetResourceAsTrash(N(), ctx_, r);
  }
  EXPECT_TRUE(std::filesystem::exists(StoreDir() + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(StoreDir()));
}

TEST_F(ResourceServiceTest, ReleaseWaitsForAnUploadOfTheSameContent) {
  // An upload holds the digest's guard from putting the content in place
  // to saving its resource; the release of the old last reference must
  // count the new one and keep the file.
  auto u = MakeUser();
  std::string d = Digest('f');
  PutContent(d);
  std::string old = SaveFile(u.home, "old", d, 7);

  auto guard = LockDigest(d);
  std::atomic<bool> trashed{false};
  std::thread trash([&] {
    db::SetResourceAsTrash(ctx_, N().raw, u.home, old, base::Time::Now(), TrashHandler(N()));
    trashed = true;
  });
  // The release stops at the guard: it cannot count the references
  // before the new resource is saved.
  EXPECT_TRUE(base::testing::Eventually([&] { return DigestLockWaiters(d) == 1; }));
  EXPECT_FALSE(trashed.load());
  SaveFile(u.home, "new", d, 7);
  guard.unlock();
  trash.join();
  EXPECT_TRUE(HasContent(d));
}

}  // namespace
}  // namespace velmor::biz
