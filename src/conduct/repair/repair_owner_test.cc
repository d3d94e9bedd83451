// What a publication on one user's topic may change: ownership of records,
// resources whose parent is not here yet, deletions of resources never held,
// one repair at a time per record, and users learnt from peers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "conduct/repair/repair_test_util.h"
#include "conduct/repair/unit_owner.h"

namespace velmor::repair {
namespace {

using namespace testing;
using db::testing::LogCapture;

// Checks what a repair received on one user's topic may change here. Refused units must leave the
// stored records untouched and log exactly one refusal naming the peer. Resources whose parent,
// ancestor or user home is missing are put aside in waiting_, keyed by what they await. Deletions
// of resources never held are kept as tombstones, and repairs of one record happen one at a time.
// Units are shaped with Set, NewRes and WholeUser, then passed to RepairRes or RepairUser, or
// straight to doForRepairResource when a test needs its own scope; case tables rebuild the fixture
// with Reset before every case.
void Set(Unit* u, const std::string& name, UnitValue value, base::Time lmt) {
  UnitField* f = FindField(u->Fields, name);
  ASSERT_NE(f, nullptr) << name;
  f->Value = std::move(value);
  f->LMT = lmt;
}

// A resource unit of a record this node does not hold: every field with
// LMT `lmt`, filed under `parent`.
Unit NewRes(const std::string& key, const std::string& parent, base::Time lmt) {
  // Every field is stamped with `lmt`, so the whole unit is newer or older than a stored copy as
  // one piece; a caller may then restamp one field alone, as the deletion test does with Trash at
  // T(30).
  Unit u = NewResourceUnit(key);
  for (auto& f : u.Fields) f.LMT = lmt;
  FindField(u.Fields, "Key")->Value = key;
  FindField(u.Fields, "ParentKey")->Value = parent;
  FindField(u.Fields, "Name")->Value = std::string("name-") + key;
  FindField(u.Fields, "Kind")->Value = db::ResourceKind::kDir;
  FindField(u.Fields, "Trash")->Value = db::TrashKind::kLive;
  u.Fields.pop_back();  // LastModifyTime is not announced
  return u;
}

// The whole record of user `key` as a peer sends it, its home `home`.
Unit WholeUser(const std::string& key, const std::string& email, const std::string& home) {
  Unit u = NewUserUnit(key);
  // T(20) is newer than the T(10) the fixture saves with, so a whole user overwrites a stored one
  // field by field unless the repair is refused.
  for (auto& f : u.Fields) f.LMT = T(20);
  FindField(u.Fields, "Key")->Value = key;
  FindField(u.Fields, "Name")->Value = std::string("name-") + key;
  FindField(u.Fields, "Email")->Value = email;
  FindField(u.Fields, "Trash")->Value = db::TrashKind::kLive;
  // The single quick entry maps "/" to the home key; the AllUsers test checks that this key is
  // what gets recorded as the user's home.
  FindField(u.Fields, "QuickEntries")->Value = std::vector<db::QuickEntry>{{"/", home}};
  return u;
}

// Two users' trees: the topic's user kOwner (home ha: a1, a1/a2) and bob
// (home hb: b1).
class RepairOwnerTest : public RepairFlowTest {
 protected:
  // Both homes have an empty parent, and every record is saved at T(10), so any unit stamped T(20)
  // or later is newer than what is stored. Home without a second argument gives ha to the topic's
  // user, while hb goes to bob, whose record also maps "/" to hb.
  void SetUp() override {
    RepairFlowTest::SetUp();
    SaveRes("ha", "", T(10));
    Home("ha");
    SaveRes("a1", "ha", T(10));
    SaveRes("a2", "a1", T(10));
    SaveRes("hb", "", T(10));
    Home("hb", "bob");
    SaveRes("b1", "hb", T(10));
    SaveUser("bob", "bob@example.org", T(10), {{"/", "hb"}});
  }
  // Case tables call this between cases: tearing down and setting up again restores the fixture's
  // records, and trashed_ is cleared so calls of the trash hook from an earlier case are not
  // counted.
  void Reset() {
    TearDown();
    SetUp();
    trashed_.clear();
  }
  // Reads the stored ParentKey of a resource; the tests expect an empty string when the field or
  // the record is absent.
  std::string Parent(const std::string& key) { return HGet("res|" + key, "ParentKey"); }
};

// The first twelve cases must be refused and change nothing; the last five must be accepted. The
// topic defaults to kOwner and is set to an address only where a case is about users bound to
// addresses.
TEST_F(RepairOwnerTest, ATopicCarriesOnlyItsOwnUsersRecords) {
  struct Case {
    const char* name;
    std::function<Unit()> unit;
    std::function<void(const std::vector<Unit>& answer)> expect;
    bool refused;
    std::string topic = kOwner;
  };
  Case cases[] = {
      {"rename a resource of another user",
       [&] {
         // Set restamps one field to T(20), newer than the fixture's T(10), so that field is what
         // the repair would write if the unit were admitted.
         Unit u = Loaded(NewResourceUnit("b1"));
         Set(&u, "Name", std::string("forged"), T(20));
         return u;
       },
       [&](auto&) { EXPECT_EQ(HGet("res|b1", "Name"), "name-b1"); }, true},
      {"move another user's resource into this user's tree",
       [&] {
         Unit u = Loaded(NewResourceUnit("b1"));
         Set(&u, "ParentKey", std::string("a1"), T(20));
         return u;
       },
       [&](auto&) {
         EXPECT_EQ(Parent("b1"), "hb");
         EXPECT_EQ(Members("res|subs|a1"), std::vector<std::string>{"a2"});
       },
       true},
      {"move a resource under another user's directory",
       [&] {
         Unit u = Loaded(NewResourceUnit("a1"));
         Set(&u, "ParentKey", std::string("hb"), T(20));
         return u;
       },
       [&](auto&) {
         EXPECT_EQ(Parent("a1"), "ha");
         EXPECT_EQ(Members("res|subs|hb"), std::vector<std::string>{"b1"});
       },
       true},
      {"move a resource under its own child",
       [&] {
         Unit u = Loaded(NewResourceUnit("a1"));
         // a2 sits under a1, so making a2 the parent of a1 would form a cycle; it is refused like
         // the ownership cases.
         Set(&u, "ParentKey", std::string("a2"), T(20));
         return u;
       },
       [&](auto&) { EXPECT_EQ(Parent("a1"), "ha"); }, true},
      {"trash another user's home",
       [&] {
         Unit u = Loaded(NewResourceUnit("hb"));
         Set(&u, "Trash", db::TrashKind::kTrashed, T(20));
         return u;
       },
       [&](auto&) {
         // Trashing hb would also reach b1 below it; both must stay live, and the trash hook must
         // never be called.
         EXPECT_EQ(db::IsTrash(db_, "res|hb", "Trash"), db::TrashKind::kLive);
         EXPECT_EQ(db::IsTrash(db_, "res|b1", "Trash"), db::TrashKind::kLive);
         EXPECT_TRUE(trashed_.empty());
       },
       true},
      {"file a new resource under another user's directory",
       [&] { return NewRes("n1", "hb", T(20)); },
       [&](auto&) { EXPECT_FALSE(HExists("res|n1", "Key")); }, true},
      {"a new root directory that is not the user's home",
       [&] { return NewRes("n2", "", T(20)); },
       [&](auto&) { EXPECT_FALSE(HExists("res|n2", "Key")); }, true},
      {"ask for a resource of another user", [&] { return NewResourceUnit("b1"); },
       [&](auto& answer) { EXPECT_TRUE(answer.empty()); }, true},
      {"rewrite another user's record",
       [&] {
         Unit u = Loaded(NewUserUnit("bob"));
         Set(&u, "Name", std::string("forged"), T(20));
         return u;
       },
       [&](auto&) { EXPECT_EQ(HGet("user|bob", "Name"), "name-bob"); }, true},
      {"ask for another user on a user's topic", [&] { return NewUserUnit("bob"); },
       [&](auto& answer) { EXPECT_TRUE(answer.empty()); }, true},
      {"ask for a user on an address it is not bound to", [&] { return NewUserUnit("bob"); },
       [&](auto& answer) { EXPECT_TRUE(answer.empty()); }, true, "x@example.org"},
      {"rewrite a user held here from its address's topic",
       [&] {
         // Even a whole record on bob's own address topic may not rewrite a user this node already
         // holds; compare the carol case, where an unknown user is learnt.
         Unit u = WholeUser("bob", "bob@example.org", "hb");
         Set(&u, "Name", std::string("forged"), T(20));
         return u;
       },
       [&](auto&) { EXPECT_EQ(HGet("user|bob", "Name"), "name-bob"); }, true, "bob@example.org"},

      {"rename a resource of the topic's user",
       [&] {
         Unit u = Loaded(NewResourceUnit("a1"));
         Set(&u, "Name", std::string("renamed"), T(20));
         return u;
       },
       [&](auto&) { EXPECT_EQ(HGet("res|a1", "Name"), "renamed"); }, false},
      {"move a resource within its user's tree",
       [&] {
         Unit u = Loaded(NewResourceUnit("a2"));
         Set(&u, "ParentKey", std::string("ha"), T(20));
         return u;
       },
       [&](auto&) {
         EXPECT_EQ(Parent("a2"), "ha");
         EXPECT_EQ(Members("res|subs|ha"), (std::vector<std::string>{"a1", "a2"}));
       },
       false},
      {"file a new resource under the user's directory",
       [&] { return NewRes("n3", "a1", T(20)); },
       [&](auto&) {
         EXPECT_EQ(HGet("res|n3", "Key"), "n3");
         EXPECT_EQ(Members("res|subs|a1"), (std::vector<std::string>{"a2", "n3"}));
       },
       false},
      {"ask for a user bound to the topic's address", [&] { return NewUserUnit("bob"); },
       [&](auto& answer) { EXPECT_EQ(Keys(answer), (std::vector<std::string>{"bob", "hb"})); },
       false, "bob@example.org"},
      {"learn a user from its address's topic",
       [&] { return WholeUser("carol", "carol@example.org", "hc"); },
       [&](auto&) {
         EXPECT_EQ(HGet("user|carol", "Key"), "carol");
         EXPECT_EQ(Members("user|carol@example.org"), std::vector<std::string>{"carol"});
       },
       false, "carol@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Unit u = c.unit();
    // Logs are captured only around the repair, so nothing logged during Reset is counted.
    LogCapture logs;
    // User units go to the user repair and any other unit to the resource repair, both on the
    // case's topic.
    auto answer = u.Name == kUserKind ? RepairUser(u, c.topic) : RepairRes(u, c.topic);
    c.expect(answer);
    // No case in this table may put a unit aside to wait for a parent or a home.
    EXPECT_TRUE(waiting_.empty());
    int warned = 0;
    for (const auto& line : logs.Lines()) {
      // A refusal counts only if its line also names kPeer; exactly one such line is expected per
      // refused case and none otherwise.
      if (line.find("repair refuse unit") != std::string::npos &&
          line.find(kPeer) != std::string::npos) {
        ++warned;
      }
    }
    EXPECT_EQ(warned, c.refused ? 1 : 0);
  }
}

// In each case the unit must be neither stored nor answered, but put aside exactly once in
// waiting_, paired with the key it waits for.
TEST_F(RepairOwnerTest, AResourceWhoseParentOrHomeIsNotHereWaits) {
  struct Case {
    const char* name;
    Unit unit;
    std::string topic;
    std::string awaited;
  } cases[] = {
      {"parent not here", NewRes("c", "p-missing", T(20)), kOwner, "p-missing"},
      {"ancestor not here", NewRes("c", "o1", T(20)), kOwner, "o0"},
      {"user's home not recorded", NewRes("c", "a1", T(20)), "nohome", AwaitedHomeOf("nohome")},
      {"move under a parent not here",
       [] {
         Unit u = NewRes("a2", "p-missing", T(20));
         return u;
       }(),
       kOwner, "p-missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SaveRes("o1", "o0", T(10));  // filed under a parent this node lacks
    // For "ancestor not here", c's parent o1 is present but o1's parent o0 is not, so the awaited
    // key is o0 rather than o1. On topic nohome the wait is for the key AwaitedHomeOf gives for
    // that user.
    EXPECT_TRUE(RepairRes(c.unit, c.topic).empty());
    ASSERT_EQ(waiting_.size(), 1u);
    EXPECT_EQ(waiting_[0].first, c.awaited);
    EXPECT_EQ(waiting_[0].second.Key, c.unit.Key);
    // a2 is held already, so its case checks instead that its parent stayed a1.
    if (c.unit.Key == "c") {
      EXPECT_FALSE(HExists("res|c", "Key"));
    }
    // Checked in every case: a unit put aside must not have moved a2.
    EXPECT_EQ(Parent("a2"), "a1");
  }
}

TEST_F(RepairOwnerTest, ADeletionOfAResourceNeverHeldIsKept) {
  // r is never held here; its deletion arrives with Trash stamped T(30) and every other field
  // stamped T(10).
  Unit deleted = NewRes("r", "a1", T(10));
  Set(&deleted, "Trash", db::TrashKind::kTrashed, T(30));
  EXPECT_TRUE(RepairRes(deleted).empty());
  EXPECT_EQ(db::IsTrash(db_, "res|r", "Trash"), db::TrashKind::kTrashed);
  // The stored trash LMT is the received T(30), not the time of the repair.
  EXPECT_EQ(HGet("res|r", "Trash.lmt"), T(30).Format());
  EXPECT_EQ(HGet("res|r", "Name"), "");  // the deletion alone
  EXPECT_EQ(Members("res|subs.trash|a1"), std::vector<std::string>{"r"});
  EXPECT_TRUE(trashed_.empty());  // nothing was trashed here

  // A stale live copy arriving later is told the resource is deleted.
  auto answer = RepairRes(NewRes("r", "a1", T(10)));
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].Fields.size(), 1u);
  EXPECT_EQ(answer[0].Fields[0].Name, "Trash");
  EXPECT_EQ(std::get<db::TrashKind>(answer[0].Fields[0].Value), db::TrashKind::kTrashed);
  EXPECT_EQ(*answer[0].Fields[0].LMT, T(30));
  EXPECT_EQ(HGet("res|r", "Name"), "");
  EXPECT_EQ(Members("res|subs|a1"), std::vector<std::string>{"a2"});
}

// While a lock taken elsewhere holds res|a1, a repair with a 10 ms lock wait gives up with a busy
// error and writes nothing; once that lock's block ends, the same unit repairs normally.
TEST_F(RepairOwnerTest, ARepairWaitsForItsRecord) {
  Unit u = Loaded(NewResourceUnit("a1"));
  Set(&u, "Name", std::string("renamed"), T(20));
  {
    auto busy = locks_.Lock("res|a1", std::chrono::milliseconds(0));
    ASSERT_TRUE(busy.Held());
    RepairScope scope = Scope(kOwner);
    // The repair must fail rather than block, and the short wait keeps the test quick.
    scope.lock_wait = std::chrono::milliseconds(10);
    auto [answer, err] = doForRepairResource(ctx_, db_, u, nullptr, scope);
    EXPECT_EQ(err.Text(), "repair of record:res|a1 is busy");
    EXPECT_EQ(HGet("res|a1", "Name"), "name-a1");
  }
  RepairRes(u);
  EXPECT_EQ(HGet("res|a1", "Name"), "renamed");
}

// Twenty rounds, each racing two moves of a new child of a1: to p1 at T(20) and to p2 at T(30).
// Whichever thread takes the lock first, the older move must not win, so the parent is always p2,
// and neither a1's nor p1's child set keeps the key.
TEST_F(RepairOwnerTest, RacingMovesSettleOnTheNewerParent) {
  SaveRes("p1", "ha", T(10));
  SaveRes("p2", "ha", T(10));
  for (int i = 0; i < 20; ++i) {
    std::string key = "r" + std::to_string(i);
    SaveRes(key, "a1", T(10));
    Unit to_p1 = Loaded(NewResourceUnit(key));
    Set(&to_p1, "ParentKey", std::string("p1"), T(20));
    Unit to_p2 = Loaded(NewResourceUnit(key));
    Set(&to_p2, "ParentKey", std::string("p2"), T(30));
    // Each thread builds its own scope; the call must return no error, so neither repair may give
    // up as busy.
    auto repair = [&](const Unit& u) {
      RepairScope scope = Scope(kOwner);
      EXPECT_FALSE(doForRepairResource(ctx_, db_, u, nullptr, scope).second);
    };
    std::thread first(repair, to_p1);
    std::thread second(repair, to_p2);
    first.join();
    second.join();
    EXPECT_EQ(Parent(key), "p2");
  }
  EXPECT_TRUE(Members("res|subs|p1").empty());
  EXPECT_EQ(Members("res|subs|p2").size(), 20u);
  EXPECT_EQ(Members("res|subs|a1"), std::vector<std::string>{"a2"});
}

// Calls the parent writer directly against r's stored ParentKey LMT of T(30): it returns zero when
// nothing was written and a positive count otherwise.
TEST_F(RepairOwnerTest, TheParentSetsFollowTheParentKeysLmt) {
  SaveRes("p1", "ha", T(10));
  SaveRes("p2", "ha", T(10));
  SaveRes("p3", "ha", T(10));
  SaveRes("r", "p2", T(30));
  auto write = [&](const std::string& parent, base::Time lmt) {
    auto [n, err] = db::WriteResourceParentKey(db_, "res|r", "ParentKey", parent, "r",
                                               db::TrashKind::kLive, lmt)(ctx_);
    EXPECT_FALSE(err) << err.Text();
    return n;
  };
  // An older parent is neither written nor filed into.
  EXPECT_EQ(write("p1", T(20)), 0);
  EXPECT_EQ(Parent("r"), "p2");
  EXPECT_TRUE(Members("res|subs|p1").empty());
  EXPECT_EQ(Members("res|subs|p2"), std::vector<std::string>{"r"});
  // A newer one moves the resource out of the parent it replaces.
  EXPECT_GT(write("p3", T(40)), 0);
  EXPECT_EQ(Parent("r"), "p3");
  EXPECT_TRUE(Members("res|subs|p2").empty());
  EXPECT_EQ(Members("res|subs|p3"), std::vector<std::string>{"r"});
}

// In every case the user record takes the unit's Name. Only a whole record adds u9 to AllUsers. A
// home is recorded only when no other user has it and u9 was not held before. The admission limit
// blocks joining but not the home.
TEST_F(RepairOwnerTest, OnlyWholeUserRecordsJoinAllUsersAndRecordTheirHome) {
  struct Case {
    const char* name;
    std::function<void()> before;
    Unit unit;
    bool joins;             // the key ends in "AllUsers"
    std::string home;       // the home recorded for u9 afterwards
    const char* warning;    // a warning expected, or null
  } cases[] = {
      {"one newer field of a user not held here", [] {},
       Unit{"User", "u9", {UnitField{"Name", std::string("x"), T(20)}}, std::nullopt}, false, "",
       nullptr},
      {"the whole record", [] {}, WholeUser("u9", "", "h9"), true, "h9", nullptr},
      {"the whole record naming another user's home", [&] { Home("h9", "someone"); },
       WholeUser("u9", "", "h9"), true, "", "repair user home not recorded"},
      {"the whole record of a user already here",
       [&] { SaveUser("u9", "", T(10), {{"/", "h1"}}); }, WholeUser("u9", "", "h9"), true, "",
       nullptr},
      {"the peer added too many users this hour", [&] { admit_new_users_ = 0; },
       WholeUser("u9", "", "h9"), false, "h9",
       "repair user not added to all users, too many new users from the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The admission count is set before c.before, so only the last case's hook lowers it to zero.
    admit_new_users_ = 1000;
    // u9 is removed from AllUsers first, so that membership afterwards comes only from this case's
    // setup and repair.
    db_.SRem("AllUsers", {"u9"});
    c.before();
    LogCapture logs;
    RepairUser(c.unit);
    // Every case's unit carries a Name field, so this checks that the field is written even when
    // joining or recording the home is refused.
    EXPECT_EQ(HGet("user|u9", "Name"), std::get<std::string>(FindField(c.unit.Fields, "Name")->Value));
    auto [member, err] = db_.SIsMember("AllUsers", "u9");
    EXPECT_EQ(member, c.joins);
    // The first element of RecordedUserHome is the home key, empty when none is recorded.
    EXPECT_EQ(db::RecordedUserHome(db_, "u9").first, c.home);
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.Count(c.warning), 1);
    }
  }
}

}  // namespace
}  // namespace velmor::repair
