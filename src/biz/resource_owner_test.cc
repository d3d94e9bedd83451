/*
 * Tests name validation and the ownership rules on a node fixture whose MakeUser gives each user a
 * home and folders. They check that keys of a user's tree pass OwnerCheck, and that foreign,
 * missing, cyclic and empty keys are refused. They also check that a recorded home survives edits
 * of quick entries and is claimed only once, by a user created with it. Finally they check that
 * UserHoldsDigest finds only the user's live files, even among more than kMaxDigestHolders other
 * holders.
 */
#include "biz/resource_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "biz/resource_test_util.h"
#include "db/user_store.h"

namespace velmor::biz {
namespace {

using ::testing::HasSubstr;
using testing::Digest;

class ResourceOwnerTest : public testing::NodeFixture {
 protected:
  // Points the first quick entry of `user_key` at `home` (what MutateUser
  // or a replicated user record can do).
  void RepointQuickEntry(const std::string& user_key, const std::string& home) {
    // The quick entries are written straight to the store, so the recorded home is left untouched;
    // the returned write is then run with the test context.
    auto w = db::WriteUserQuickEntries(N().raw, db::UserHashKey(user_key), "QuickEntries",
                                       {{"/", home}}, base::Time::Now());
    ASSERT_FALSE(w(ctx_).second);
  }
};

TEST(ValidateNameTest, RefusesNamesThatAreNotPlainNames) {
  // The 255 and 256 byte names sit on either side of kMaxNameBytes, and the multi-byte name shows
  // that non-ASCII bytes are allowed.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true},     {"新建文件夹(2)", true},        {std::string(255, 'a'), true},
      {"a/b", false},           {std::string("a\0b", 3), false}, {".", false},
      {"..", false},            {std::string(256, 'a'), false},  {"/", false},
  };
  for (const auto& c : cases) {
    // ValidateName's error is falsy when the name is accepted, so !error equals `ok`.
    EXPECT_EQ(!ValidateName(c.name), c.ok) << c.name;
  }
  EXPECT_THAT(ValidateName("..").Text(), HasSubstr("invalid name:"));
}

TEST_F(ResourceOwnerTest, ResourcesOfTheUsersTreePass) {
  auto u = MakeUser();
  std::string a = SaveDir(u.folders[1], "a");
  std::string f = SaveFile(a, "f", Digest('1'), 1);
  OwnerCheck owner(N(), u.user.Key);
  for (const auto& key : {u.home, u.folders[1], a, f}) {
    EXPECT_FALSE(owner.Check(ctx_, key)) << key;
  }
  EXPECT_EQ(owner.Home(), u.home);
}

TEST_F(ResourceOwnerTest, OtherTreesMissingKeysAndCyclesAreRefused) {
  auto u = MakeUser();
  auto other = MakeUser();
  std::string x = SaveDir(u.home, "x");
  std::string y = SaveDir(x, "y");
  // A cycle that does not reach a home: x <- y <- x.
  ASSERT_FALSE(N().raw.HSet(db::ResourceHashKey(x), "ParentKey", y));

  OwnerCheck owner(N(), u.user.Key);
  EXPECT_THAT(owner.Check(ctx_, other.folders[0]).Text(), HasSubstr("doesn't belong to user:"));
  EXPECT_THAT(owner.Check(ctx_, other.home).Text(), HasSubstr("doesn't belong to user:"));
  // Key() is a fresh key with no record, so the walk ends at a missing resource.
  EXPECT_THAT(owner.Check(ctx_, Key()).Text(), HasSubstr("not found"));
  EXPECT_THAT(owner.Check(ctx_, y).Text(), HasSubstr("cyclic or too deep"));
  EXPECT_THAT(owner.Check(ctx_, "").Text(), HasSubstr("doesn't belong to user:"));
}

TEST_F(ResourceOwnerTest, EditedQuickEntriesDoNotMoveTheHome) {
  auto victim = MakeUser();
  auto attacker = MakeUser();
  // Both homes are recorded before the repoint, so the later quick entry edit cannot change which
  // home belongs to which user.
  ASSERT_FALSE(UserHome(N(), ctx_, victim.user.Key).second);
  ASSERT_FALSE(UserHome(N(), ctx_, attacker.user.Key).second);

  RepointQuickEntry(attacker.user.Key, victim.home);
  OwnerCheck owner(N(), attacker.user.Key);
  EXPECT_THAT(owner.Check(ctx_, victim.folders[0]).Text(), HasSubstr("doesn't belong to user:"));
  EXPECT_FALSE(owner.Check(ctx_, attacker.folders[0]));
}

TEST_F(ResourceOwnerTest, AHomeIsClaimedOnceAndOnlyWhenMadeWithItsUser) {
  auto victim = MakeUser();
  ASSERT_FALSE(UserHome(N(), ctx_, victim.user.Key).second);

  // A fresh user (not yet recorded here) pointing at a claimed home.
  auto late = MakeUser();
  RepointQuickEntry(late.user.Key, victim.home);
  // The late user has no recorded home, so a home is derived from the repointed entry, and binding
  // it fails because the victim already owns that home.
  auto [home, err] = UserHome(N(), ctx_, late.user.Key);
  EXPECT_THAT(err.Text(), HasSubstr("already the home of another user"));

  // Pointing at an unclaimed home made at another time, or at a folder.
  auto old = MakeUser();
  db::Resource moved = Load(old.home);
  // The home's creation time is moved 3600 s earlier, far beyond the 5 s slack.
  ASSERT_FALSE(N().raw.HSet(db::ResourceHashKey(old.home), "CreateTime",
                            base::Time::FromUnix(moved.CreateTime->sec - 3600).Format()));
  auto spoofer = MakeUser();
  RepointQuickEntry(spoofer.user.Key, old.home);
  EXPECT_THAT(UserHome(N(), ctx_, spoofer.user.Key).second.Text(),
              HasSubstr("was not created with the user"));
  // A folder has a ParentKey, so it fails the root directory test before the time test.
  RepointQuickEntry(spoofer.user.Key, victim.folders[0]);
  EXPECT_THAT(UserHome(N(), ctx_, spoofer.user.Key).second.Text(),
              HasSubstr("is not a live root directory"));

  // BindUserHome refuses to rebind either side.
  EXPECT_TRUE(BindUserHome(N(), ctx_, victim.user.Key, spoofer.home));
  EXPECT_TRUE(BindUserHome(N(), ctx_, spoofer.user.Key, victim.home));
  // The spoofer's derivations all failed, so neither the spoofer nor its own home has a partner,
  // and this bind succeeds.
  EXPECT_FALSE(BindUserHome(N(), ctx_, spoofer.user.Key, spoofer.home));
}

TEST_F(ResourceOwnerTest, ADigestIsHeldOnlyThroughALiveFileOfTheUser) {
  auto u = MakeUser();
  auto other = MakeUser();
  std::string mine = Digest('1');
  std::string theirs = Digest('2');
  std::string f = SaveFile(u.home, "f", mine, 3);
  SaveFile(other.home, "g", theirs, 3);
  EXPECT_TRUE(UserHoldsDigest(N(), ctx_, u.user.Key, mine));
  EXPECT_FALSE(UserHoldsDigest(N(), ctx_, u.user.Key, theirs));
  // Trashing the only file with `mine` makes the user lose the digest.
  ASSERT_FALSE(db::SetResourceAsTrash(ctx_, N().raw, u.home, f, base::Time::Now(), nullptr));
  EXPECT_FALSE(UserHoldsDigest(N(), ctx_, u.user.Key, mine));
}

// Many other resources share the content (more than one look takes), and
// the user's own file sorts after all of them: the user still holds it,
// whether the file was filed at once or arrived before its parent.
TEST_F(ResourceOwnerTest, ADigestSharedByManyHoldersIsFoundForItsUser) {
  struct Case {
    std::string name;
    bool parent_first;
  } cases[] = {{"parent saved first", true}, {"parent saved after the file", false}};
  for (const auto& c : cases) {
    auto u = MakeUser();
    std::string digest = c.parent_first ? Digest('3') : Digest('4');
    std::vector<std::string> others;
    // kMaxDigestHolders + 1 recordless keys are put into the digest's set. The user's "zzzz-" file
    // sorts after all of them, so the last look stops before reaching it, and the file must be
    // found through the index.
    for (std::size_t i = 0; i <= kMaxDigestHolders; i++) others.push_back("0-" + std::to_string(i));
    ASSERT_FALSE(N().raw.SAdd("res|hash|" + digest, others).second);

    db::Resource dir = NewDir(u.home, "late");
    db::Resource file = NewDir(dir.Key, "f");
    file.Key = "zzzz-" + Key();
    file.Kind = db::ResourceKind::kFile;
    file.Hash = digest;
    // When the file is saved before its parent, its tree is not whole at filing time, so only the
    // refiling of unrooted holders can find it.
    if (c.parent_first) {
      ASSERT_FALSE(db::SaveResource(ctx_, N().raw, &dir, base::Time::Now()).second);
    }
    ASSERT_FALSE(db::SaveResource(ctx_, N().raw, &file, base::Time::Now()).second);
    if (!c.parent_first) {
      ASSERT_FALSE(db::SaveResource(ctx_, N().raw, &dir, base::Time::Now()).second);
    }
    EXPECT_TRUE(UserHoldsDigest(N(), ctx_, u.user.Key, digest)) << c.name;
    auto other = MakeUser();
    EXPECT_FALSE(UserHoldsDigest(N(), ctx_, other.user.Key, digest)) << c.name;
  }
}

}  // namespace
}  // namespace velmor::biz
