// The repair flows against a real store: wants, e-mail bindings, deletion,
// parent moves, children, and field-by-field merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "conduct/repair/repair_test_util.h"
#include "conduct/repair/tmp_sets.h"

namespace velmor::repair {
namespace {

using namespace testing;

// Entries point at h, h/a and h/x, and the quick entry repeats h/a; there is no record for x.
TEST_F(RepairFlowTest, UserWantIsAnsweredWithTheUserAndItsEntryResources) {
  SaveRes("h", "", T(10));
  SaveRes("a", "h", T(10));
  SaveUser("u1", "", T(10), {{"/", "h"}, {"/a", "h/a"}, {"/x", "h/x"}},
           db::QuickEntry{"/a", "h/a"});

  // A unit straight from NewUserUnit, with nothing loaded, is sent as a want for u1.
  auto answer = RepairUser(NewUserUnit("u1"));
  // The user, the resources of its entries (each once); x is not here and
  // is asked for in turn.
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"u1", "h", "a", "x"}));
  // h is sent as data, while x, unknown here, goes out as a want.
  EXPECT_FALSE(IsWant(answer[1]));
  EXPECT_TRUE(IsWant(answer[3]));
  // A want for a user this store lacks gets no answer at all.
  EXPECT_TRUE(RepairUser(NewUserUnit("nobody")).empty());
}

TEST_F(RepairFlowTest, EmailBindingsAreReconciled) {
  SaveRes("h3", "", T(10));
  // k2 is bound here without resources; k3 also has an entry resource, h3.
  SaveUser("k2", "mail@example.org", T(10));
  SaveUser("k3", "mail@example.org", T(10), {{"/", "h3"}});
  // The peer reports k1 and k2 as bound to the address.
  auto answer = RepairUser(NewEmailUnit("mail@example.org", {"k1", "k2"}));
  // k1 is missing here: asked for; k3 is missing there: sent with its
  // resources; k2 is on both sides: not sent.
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"k1", "k3", "h3"}));
  EXPECT_TRUE(IsWant(answer[0]));
  EXPECT_FALSE(IsWant(answer[1]));
  // The address's own set is untouched.
  EXPECT_EQ(Members("user|mail@example.org"), (std::vector<std::string>{"k2", "k3"}));
}

TEST_F(RepairFlowTest, UserFieldsMergeByLmtBothWays) {
  SaveUser("u1", "old@example.org", T(10));
  // The loaded unit is identical to the stored record, with every LMT at T(10).
  Unit u = Loaded(NewUserUnit("u1"));
  // Identical copy: nothing written, nothing answered.
  EXPECT_TRUE(RepairUser(u).empty());

  // Email is newer there (20 > 10), so it is written here; Name is older there (5 < 10), so the
  // local Name is answered.
  FindField(u.Fields, "Email")->Value = std::string("new@example.org");
  FindField(u.Fields, "Email")->LMT = T(20);
  FindField(u.Fields, "Name")->Value = std::string("stale");
  FindField(u.Fields, "Name")->LMT = T(5);
  auto answer = RepairUser(u);
  EXPECT_EQ(HGet("user|u1", "Email"), "new@example.org");
  // Writing Email also moves u1 from the old address's set to the new one's.
  EXPECT_EQ(Members("user|new@example.org"), std::vector<std::string>{"u1"});
  EXPECT_TRUE(Members("user|old@example.org").empty());
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].Fields.size(), 1u);
  // Only Name comes back, with the stored value and its own LMT T(10), not the peer's.
  EXPECT_EQ(std::get<std::string>(answer[0].Fields[0].Value), "name-u1");
  EXPECT_EQ(*answer[0].Fields[0].LMT, T(10));
}

TEST_F(RepairFlowTest, UserLearntFromAPeerJoinsAllUsers) {
  SaveUser("u1", "a@example.org", T(10), {{"/", "h9"}});
  Unit u = Loaded(NewUserUnit("u1"));
  // Changing both the key and the Key field makes the copy a record this store does not know.
  u.Key = "u9";  // a user this store has never held
  for (auto& f : u.Fields) {
    if (f.Name == "Key") f.Value = std::string("u9");
  }
  RepairUser(u);
  EXPECT_EQ(HGet("user|u9", "Key"), "u9");
  // Writing the unknown user also adds it to AllUsers beside u1.
  EXPECT_EQ(Members("AllUsers"), (std::vector<std::string>{"u1", "u9"}));
}

TEST_F(RepairFlowTest, DeletionWinsOnEitherSide) {
  struct Case {
    const char* name;
    db::TrashKind local, remote;
    bool trashed_here;   // the local record ends trashed
    bool answers_trash;  // the answer tells the peer to trash
    int hook_calls;
  } cases[] = {
      {"deleted there", db::TrashKind::kLive, db::TrashKind::kTrashed, true, false, 1},
      {"deleted here", db::TrashKind::kTrashed, db::TrashKind::kLive, true, true, 0},
      {"deleted on both", db::TrashKind::kTrashed, db::TrashKind::kTrashed, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives each case an empty store inside this one test.
    TearDown();
    SetUp();
    trashed_.clear();
    SaveRes("p", "", T(10));
    Home("p");
    SaveRes("r", "p", T(10), c.local);
    Unit u = Loaded(NewResourceUnit("r"));
    FindField(u.Fields, "Trash")->Value = c.remote;
    // The remote Trash (T(30)) and Name (T(40)) are both newer than the local T(10).
    FindField(u.Fields, "Trash")->LMT = T(30);
    FindField(u.Fields, "Name")->Value = std::string("renamed");
    FindField(u.Fields, "Name")->LMT = T(40);
    auto answer = RepairRes(u);
    EXPECT_EQ(db::IsTrash(db_, "res|r", "Trash") == db::TrashKind::kTrashed, c.trashed_here);
    EXPECT_EQ(HGet("res|r", "Name"), "name-r");  // deletion decided first: no other write
    // The trash hook fires only when this side newly trashes the record (the "deleted there"
    // case).
    EXPECT_EQ(static_cast<int>(trashed_.size()), c.hook_calls);
    // A record newly trashed here takes the peer's T(30) as Trash.lmt, and r moves into p's
    // trashed-children set.
    if (c.remote == db::TrashKind::kTrashed && c.local != db::TrashKind::kTrashed) {
      EXPECT_EQ(HGet("res|r", "Trash.lmt"), T(30).Format());
      EXPECT_EQ(Members("res|subs.trash|p"), std::vector<std::string>{"r"});
    }
    if (c.answers_trash) {
      ASSERT_EQ(answer.size(), 1u);
      ASSERT_EQ(answer[0].Fields.size(), 1u);
      EXPECT_EQ(answer[0].Fields[0].Name, "Trash");
      EXPECT_EQ(std::get<db::TrashKind>(answer[0].Fields[0].Value), db::TrashKind::kTrashed);
      // Trashed only here: the answer carries Trash alone, with the local LMT T(10), so the peer
      // adopts the deletion.
      EXPECT_EQ(*answer[0].Fields[0].LMT, T(10));
    } else {
      EXPECT_TRUE(answer.empty());
    }
  }
}

TEST_F(RepairFlowTest, NewerParentMovesTheResource) {
  SaveRes("h", "", T(10));
  Home("h");
  SaveRes("p1", "h", T(10));
  SaveRes("p2", "h", T(10));
  SaveRes("r", "p1", T(10));
  Unit u = Loaded(NewResourceUnit("r"));
  FindField(u.Fields, "ParentKey")->Value = std::string("p2");
  // ParentKey is newer there (20 > 10), so r moves from p1's children set to p2's.
  FindField(u.Fields, "ParentKey")->LMT = T(20);
  EXPECT_TRUE(RepairRes(u).empty());
  EXPECT_TRUE(Members("res|subs|p1").empty());
  EXPECT_EQ(Members("res|subs|p2"), std::vector<std::string>{"r"});
  // LastModifyTime takes the LMT of the winning ParentKey field.
  EXPECT_EQ(HGet("res|r", "LastModifyTime"), T(20).Format());
}

TEST_F(RepairFlowTest, ChildrenAreReconciledOneLevelDeep) {
  SaveRes("P", "", T(10));
  Home("P");
  SaveRes("c2", "P", T(10));
  SaveRes("c3", "P", T(10));
  Unit parent = Loaded(NewResourceUnit("P"));

  // Without a children list the children are not looked at.
  EXPECT_TRUE(RepairRes(parent).empty());
  // With an empty list every local child is sent.
  parent.Subs.emplace();
  EXPECT_EQ(Keys(RepairRes(parent)), (std::vector<std::string>{"c2", "c3"}));

  Unit c1 = NewResourceUnit("c1");
  FindField(c1.Fields, "ParentKey")->Value = std::string("P");
  FindField(c1.Fields, "Name")->Value = std::string("new-child");
  // Every field of c1, a child unknown here, is at T(15), so it is created under P.
  for (auto& f : c1.Fields) f.LMT = T(15);
  Unit c2 = Loaded(NewResourceUnit("c2"));
  FindField(c2.Fields, "Name")->Value = std::string("renamed");
  FindField(c2.Fields, "Name")->LMT = T(20);
  Unit grandchild = NewResourceUnit("g");
  c2.Subs = std::vector<Unit>{grandchild};  // not followed
  parent.Subs = std::vector<Unit>{c1, c2};

  auto answer = RepairRes(parent);
  EXPECT_EQ(HGet("res|c1", "Name"), "new-child");
  EXPECT_EQ(HGet("res|c2", "Name"), "renamed");
  EXPECT_EQ(Members("res|subs|P"), (std::vector<std::string>{"c1", "c2", "c3"}));
  // g never gets a record here.
  EXPECT_FALSE(HExists("res|g", "Key"));
  // c3, missing from the peer's list, is sent; c1 and c2 need no answer.
  EXPECT_EQ(Keys(answer), std::vector<std::string>{"c3"});
}

TEST_F(RepairFlowTest, ResourceWantIsAnsweredWithItsChildren) {
  SaveRes("P", "", T(10));
  Home("P");
  SaveRes("c", "P", T(10));
  auto answer = RepairRes(NewResourceUnit("P"));
  // A want for P returns P with its children list filled.
  ASSERT_EQ(Keys(answer), std::vector<std::string>{"P"});
  ASSERT_TRUE(answer[0].Subs);
  EXPECT_EQ(Keys(*answer[0].Subs), std::vector<std::string>{"c"});
  EXPECT_TRUE(RepairRes(NewResourceUnit("missing")).empty());
}

TEST_F(RepairFlowTest, TmpSetsAreRemovedOnEveryPath) {
  std::vector<std::string> names;
  try {
    // The TmpSets object is destroyed while the exception unwinds the try block.
    TmpSets tmp(ctx_, db_);
    for (int i = 1; i <= 3; ++i) {
      names.push_back(tmp.Name(i));
      db_.SAdd(tmp.Name(i), {"x"});
    }
    // Names start with "tmp|" and differ per index.
    EXPECT_EQ(names[0].rfind("tmp|", 0), 0u);
    EXPECT_NE(names[0], names[1]);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  // Each set named before the throw is found empty after it.
  for (const auto& name : names) EXPECT_TRUE(Members(name).empty()) << name;
}

}  // namespace
}  // namespace velmor::repair
