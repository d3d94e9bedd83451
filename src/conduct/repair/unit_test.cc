// Units: JSON form, typed revision of received values, loading and saving
// through the record writers, LMT comparison and the checks on received
// units.
#include "conduct/repair/unit.h"

#include <gtest/gtest.h>

#include "conduct/repair/unit_check.h"
#include "conduct/repair/unit_pack.h"
#include "conduct/repair/unit_store.h"
#include "db/resource_store.h"
#include "db/test_util.h"
#include "db/user_store.h"

namespace velmor::repair {
namespace {

using db::testing::LogCapture;

// Whole seconds as a time, for short LMTs in the cases.
base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec);
}

std::vector<std::string> Names(const Unit& u) {
  std::vector<std::string> names;
  for (const auto& f : u.Fields) names.push_back(f.Name);
  return names;
}

// Fresh units list their schema fields in a fixed order: 15 for a user, 10 for a resource.
TEST(UnitJson, FreshUnitsInTheirFieldOrderWithZeroLmts) {
  EXPECT_EQ(Names(NewUserUnit("u1")),
            (std::vector<std::string>{"Key", "Name", "Password", "Gender", "Address", "Desc",
                                      "Avatar", "BirthDate", "CreateTime", "LastLoginTime", "Level",
                                      "Trash", "Email", "LastAccessEntry", "QuickEntries"}));
  EXPECT_EQ(Names(NewResourceUnit("r1")),
            (std::vector<std::string>{"Key", "ParentKey", "Name", "Desc", "Size", "CreateTime",
                                      "Kind", "Trash", "Hash", "LastModifyTime"}));

  Unit r = NewResourceUnit("r1");
  std::string text = UnitsToJson({r});
  // An absent Subs encodes as null; a present but empty one encodes as [], as checked below.
  EXPECT_NE(text.find(R"("Subs":null)"), std::string::npos) << text;
  // A fresh field carries its type's zero value and the zero time as LMT.
  EXPECT_NE(text.find(R"({"Name":"Size","Value":0,"LMT":"0001-01-01T00:00:00Z"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"Name":"CreateTime","Value":"0001-01-01T00:00:00Z","LMT")"),
            std::string::npos);
  r.Subs.emplace();
  EXPECT_NE(UnitsToJson({r}).find(R"("Subs":[])"), std::string::npos);

  // Empty name, key and fields are left out; a field without value or LMT
  // has only its name.
  Unit bare{"", "", {UnitField{"X", std::monostate{}, std::nullopt}}, std::nullopt};
  // Both sides of the null/empty rule for Subs hold even on a unit with nothing else.
  EXPECT_EQ(UnitsToJson({bare}), R"([{"Fields":[{"Name":"X"}],"Subs":null}])");
  EXPECT_EQ(UnitsToJson({Unit{}}), R"([{"Subs":null}])");
}

// The hiding flag and String() both leave the password out; the plain JSON keeps it, so a peer
// still receives it.
TEST(UnitJson, PasswordHiddenOnlyInLogForm) {
  Unit u = NewUserUnit("u1");
  FindField(u.Fields, "Password")->Value = std::string("5bc321d213e91c51bdc9f308e3206873acf1293f");
  EXPECT_NE(UnitsToJson({u}).find("5baa61e4"), std::string::npos);
  EXPECT_EQ(UnitsToJson({u}, true).find("5baa61e4"), std::string::npos);
  EXPECT_EQ(String(u).find("5baa61e4"), std::string::npos);
}

// Announcements encode each unit once and join the texts into the array;
// the bytes must stay those of the whole-list encoding peers rely on.
TEST(UnitJson, JoinedUnitTextsAreTheListEncoding) {
  Unit dir = NewResourceUnit("d1");
  // Nanosecond LMTs, a negative size, an enum and a name with quotes, backslash, control and
  // non-ASCII bytes all exercise the escaping.
  for (auto& f : dir.Fields) f.LMT = base::Time::FromUnix(1704164645, 123456789);
  FindField(dir.Fields, "Name")->Value = std::string("名字 \"quoted\" \\ tab\t nl\n \x01");
  FindField(dir.Fields, "Size")->Value = std::int64_t{-42};
  FindField(dir.Fields, "Kind")->Value = db::ResourceKind::kDir;
  dir.Subs.emplace();
  for (int i = 0; i < 3; i++) {
    Unit child = NewResourceUnit("c" + std::to_string(i));
    FindField(child.Fields, "Name")->Value = "child " + std::to_string(i);
    dir.Subs->push_back(child);
  }
  Unit user = NewUserUnit("u1");
  FindField(user.Fields, "Password")->Value = std::string("5baa61e4");
  FindField(user.Fields, "QuickEntries")->Value =
      std::vector<db::QuickEntry>{{"/", "h"}, {"/a", "h/a"}};
  FindField(user.Fields, "LastAccessEntry")->Value = db::QuickEntry{"", "h"};
  // A field this schema does not define, carrying raw JSON, checks that generic values are encoded
  // the same way both ways.
  Unit generic{"User",
               "x",
               {UnitField{"Odd", nlohmann::json::parse(R"({"a":[1,2.5,null]})"), std::nullopt}},
               std::nullopt};
  // An empty list, one empty unit, a unit with children and mixed kinds, each encoded with and
  // without hiding.
  const std::vector<std::vector<Unit>> lists = {
      {},
      {Unit{}},
      {dir},
      {user, dir, NewEmailUnit("a@b.c", {"u1", "u2"}), generic},
  };
  for (const auto& units : lists) {
    for (bool hide : {false, true}) {
      std::vector<std::string> texts;
      for (const auto& u : units) texts.push_back(UnitJsonText(u, hide));
      EXPECT_EQ(JoinUnitsJson(texts), UnitsToJson(units, hide)) << units.size() << " units";
    }
  }
}

// A directory unit with `n` children, every field set.
Unit DirWithChildren(const std::string& key, int n) {
  // Children get LMTs 100+i and point back to the directory through ParentKey.
  Unit dir = NewResourceUnit(key);
  for (auto& f : dir.Fields) f.LMT = T(100);
  FindField(dir.Fields, "Name")->Value = std::string("big");
  dir.Subs.emplace();
  for (int i = 0; i < n; i++) {
    Unit child = NewResourceUnit(key + "-c" + std::to_string(i));
    for (auto& f : child.Fields) f.LMT = T(100 + i);
    FindField(child.Fields, "Key")->Value = child.Key;
    FindField(child.Fields, "ParentKey")->Value = key;
    FindField(child.Fields, "Name")->Value = "child " + std::to_string(i);
    dir.Subs->push_back(child);
  }
  return dir;
}

std::vector<std::string> UnitKeys(const std::vector<Unit>& units) {
  std::vector<std::string> keys;
  for (const auto& u : units) keys.push_back(u.Key);
  return keys;
}

TEST(UnitPack, EncodedTextIsTheUnitsJson) {
  // The second child gets a grandchild, so nesting deeper than one level is encoded too.
  Unit nested = DirWithChildren("d", 2);
  (*nested.Subs)[1].Subs.emplace();
  (*nested.Subs)[1].Subs->push_back(NewResourceUnit("grandchild"));
  Unit empty = NewResourceUnit("e");
  empty.Subs.emplace();
  for (const Unit& u : {NewUserUnit("u"), empty, DirWithChildren("d", 3), nested, Unit{}}) {
    UnitText t = EncodeUnit(u);
    EXPECT_EQ(t.text, UnitJsonText(u)) << u.Key;
    // The bare text, the unit without its children, exists only when Subs is present.
    EXPECT_EQ(t.bare.empty(), !u.Subs) << u.Key;
    EXPECT_EQ(t.subs.size(), u.Subs ? u.Subs->size() : 0u) << u.Key;
  }
}

TEST(UnitPack, ListsLongerThanTheLimitAreSplitIntoUnitArraysThatFit) {
  const Unit dir = DirWithChildren("d", 40);
  const Unit user = NewUserUnit("u");
  const std::size_t dirBytes = UnitJsonText(dir).size();
  struct Case {
    std::string name;
    std::vector<Unit> units;
    std::size_t limit;
    // Zero stands for "more than one", used when the split count depends on text sizes.
    std::size_t payloads;           // expected count; 0: more than one
    std::vector<std::string> keys;  // units carried, in order
  };
  std::vector<std::string> split{"u", "d"};
  for (const auto& c : *dir.Subs) split.push_back(c.Key);
  // Three users with a limit of twice one user's text plus 3 bytes: two texts plus '[', ',' and
  // ']' fit, the third does not, so two payloads.
  const Case cases[] = {
      {"everything fits: one array", {user, dir}, dirBytes * 2, 1, {"u", "d"}},
      {"units packed in order",
       {user, user, user},
       UnitJsonText(user).size() * 2 + 3,
       2,
       {"u", "u", "u"}},
      {"a directory too long goes without its children, then each child",
       {user, dir},
       dirBytes / 5,
       0,
       split},
  };
  for (const auto& c : cases) {
    std::vector<UnitText> encoded;
    for (const auto& u : c.units) encoded.push_back(EncodeUnit(u));
    std::size_t dropped = 0;
    auto payloads = PackUnits(encoded, c.limit, &dropped);
    EXPECT_EQ(dropped, 0u) << c.name;
    if (c.payloads > 0) {
      EXPECT_EQ(payloads.size(), c.payloads) << c.name;
    } else {
      EXPECT_GT(payloads.size(), 1u) << c.name;
    }
    if (payloads.size() == 1) EXPECT_EQ(payloads[0], UnitsToJson(c.units)) << c.name;
    std::vector<Unit> carried;
    for (const auto& p : payloads) {
      // Every payload stays within the limit and still decodes as a unit array.
      EXPECT_LE(p.size(), c.limit) << c.name;
      auto [units, err] = UnitsFromJson(p);
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      for (auto& u : units) carried.push_back(std::move(u));
    }
    EXPECT_EQ(UnitKeys(carried), c.keys) << c.name;
    if (c.payloads == 0) {
      // The directory's own fields as they were, its children not carried.
      EXPECT_FALSE(carried[1].Subs) << c.name;
      EXPECT_EQ(carried[1].Fields.size(), dir.Fields.size()) << c.name;
      EXPECT_EQ(UnitJsonText(carried[2]), UnitJsonText((*dir.Subs)[0])) << c.name;
    }
  }
}

TEST(UnitPack, AUnitThatCannotFitAloneIsCountedAndLeftOut) {
  Unit user = NewUserUnit("u");
  Unit longer = NewUserUnit("long");
  // A 4096-byte description cannot fit a 2048-byte limit by itself, so that unit is counted in
  // `dropped` and the users on either side still pack together.
  FindField(longer.Fields, "Desc")->Value = std::string(4096, 'x');
  std::size_t dropped = 0;
  auto payloads =
      PackUnits({EncodeUnit(user), EncodeUnit(longer), EncodeUnit(user)}, 2048, &dropped);
  EXPECT_EQ(dropped, 1u);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], UnitsToJson({user, user}));
  // No units, no payloads.
  EXPECT_TRUE(PackUnits({}, 2048, &dropped).empty());
}

TEST(UnitJson, SecretsAreFoundWhereTheyHaveAValue) {
  Unit user = NewUserUnit("u1");
  EXPECT_TRUE(HasSecrets(user));  // the zero value is a value
  std::erase_if(user.Fields, [](const UnitField& f) { return f.Name == "Password"; });
  EXPECT_FALSE(HasSecrets(user));
  // An empty variant is no value, so a password field without one holds no secret.
  Unit bare{"User", "u1", {UnitField{"Password", std::monostate{}, std::nullopt}}, std::nullopt};
  EXPECT_FALSE(HasSecrets(bare));
  Unit dir = NewResourceUnit("d1");
  EXPECT_FALSE(HasSecrets(dir));
  dir.Subs.emplace();
  // Secrets are searched in children too, whatever kind the child claims.
  dir.Subs->push_back(
      Unit{"User", "odd", {UnitField{"Password", std::string("x"), std::nullopt}}, std::nullopt});
  EXPECT_TRUE(HasSecrets(dir));
}

TEST(UnitJson, DecodeAndReviseGiveFieldTypes) {
  const char* text = R"([{"Name":"User","Key":"u1","Fields":[
      {"Name":"Level","Value":1,"LMT":"2024-01-02T03:04:05.5+02:00"},
      {"Name":"CreateTime","Value":"2024-01-02T03:04:05Z","LMT":"2024-01-02T03:04:05Z"},
      {"Name":"LastAccessEntry","Value":{"FullName":"/a","FullKey":"h/a"}},
      {"Name":"QuickEntries","Value":[{"FullName":"/","FullKey":"h"}]},
      {"Name":"Name","Value":"bob"}],"Subs":null},
    {"Name":"Resource","Key":"r1","Fields":[{"Name":"Size","Value":1024},
      {"Name":"Kind","Value":300},{"Name":"Trash","Value":2}],
     "Subs":[{"Name":"Resource","Key":"c1","Fields":[{"Name":"Size","Value":7}],"Subs":null}]}])";
  auto [units, err] = UnitsFromJson(text);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(units.size(), 2u);
  // Before revision, decoded numbers are plain integers.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(FindField(units[0].Fields, "Level")->Value));

  LogCapture logs;
  ReviseUnitsValueType({}, &units);
  const auto& user = units[0].Fields;
  EXPECT_EQ(std::get<db::UserLevel>(FindField(user, "Level")->Value), db::UserLevel::kNormal);
  EXPECT_EQ(std::get<base::Time>(FindField(user, "CreateTime")->Value), T(1704164645));
  EXPECT_EQ(std::get<db::QuickEntry>(FindField(user, "LastAccessEntry")->Value).FullKey, "h/a");
  EXPECT_EQ(std::get<std::vector<db::QuickEntry>>(FindField(user, "QuickEntries")->Value).size(),
            1u);
  EXPECT_EQ(std::get<std::string>(FindField(user, "Name")->Value), "bob");
  // The +02:00 offset takes 7200 seconds off, and the .5 becomes 500000000 nanoseconds.
  EXPECT_EQ(*FindField(user, "Level")->LMT, base::Time::FromUnix(1704157445, 500000000));

  const auto& res = units[1];
  EXPECT_EQ(std::get<std::int64_t>(FindField(res.Fields, "Size")->Value), 1024);
  EXPECT_EQ(std::get<db::TrashKind>(FindField(res.Fields, "Trash")->Value),
            db::TrashKind::kTrashed);
  // 300 does not fit the 8-bit kind: logged, left generic.
  EXPECT_FALSE(std::holds_alternative<db::ResourceKind>(FindField(res.Fields, "Kind")->Value));
  // The failed revision is logged once, and the other fields are still revised.
  EXPECT_EQ(logs.Count("2 revise res unit field failed"), 1);
  // Children are revised like their parents.
  EXPECT_EQ(std::get<std::int64_t>(FindField((*res.Subs)[0].Fields, "Size")->Value), 7);

  // A typed unit written and read back keeps its JSON.
  auto [again, err2] = UnitsFromJson(UnitsToJson(units));
  ASSERT_FALSE(err2);
  ReviseUnitsValueType({}, &again);
  // Typed values encode to the same JSON they were decoded from.
  EXPECT_EQ(UnitsToJson(again), UnitsToJson(units));
}

TEST(UnitJson, MalformedPayloadsFailWhole) {
  // A wrong top-level shape, a wrong member type, a bad LMT, a deep nesting or text that is not
  // JSON: each rejects the whole payload.
  for (const char* text : {"{}", "[1]", R"([{"Name":5}])", R"([{"Fields":[{"LMT":"yesterday"}]}])",
                           R"([{"Fields":{}}])", "[[[[[[[[[[[[]]]]]]]]]]]]", "not json"}) {
    auto [units, err] = UnitsFromJson(text);
    EXPECT_TRUE(err) << text;
    EXPECT_TRUE(units.empty());
  }
}

// The first unit of a key wins and later ones of the same key are dropped, even when the first has
// more set.
TEST(UnitJson, MergeKeepsFirstOfEachKey) {
  Unit a = NewUserUnit("k");
  FindField(a.Fields, "Name")->Value = std::string("first");
  Unit b = NewUserUnit("k");
  auto merged = MergeUnits({a, NewResourceUnit("r"), b});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(std::get<std::string>(FindField(merged[0].Fields, "Name")->Value), "first");
}

class UnitStoreTest : public db::testing::StoreFixture {
 protected:
  // A saved user with a password, an e-mail and entries, all at `lmt`.
  void SaveBob(base::Time lmt) {
    // Sets fields with special writers (e-mail, both entry kinds) besides plain ones, all at one
    // LMT.
    db::User u;
    u.Key = "u1";
    u.Name = "bob";
    u.Password = "5bc321d213e91c51bdc9f308e3206873acf1293f";
    u.Email = "bob@example.org";
    u.Level = db::UserLevel::kNormal;
    u.Trash = db::TrashKind::kLive;
    u.LastAccessEntry = db::QuickEntry{"/a", "h/a"};
    u.QuickEntries = {{"/", "h"}, {"/a", "h/a"}};
    auto [n, err] = db::SaveUser(ctx_, db_, &u, lmt);
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(UnitStoreTest, LoadUserUnitReadsValuesAndLmts) {
  Unit missing = NewUserUnit("u1");
  auto [found0, err0] = LoadUserToUnit(ctx_, db_, &missing);
  EXPECT_FALSE(found0);
  EXPECT_FALSE(err0);
  // A missing record leaves the fresh unit's zero LMTs.
  EXPECT_TRUE(FindField(missing.Fields, "Name")->LMT->IsZero());

  SaveBob(T(1000));
  Unit u = NewUserUnit("u1");
  auto [found, err] = LoadToUnit(ctx_, db_, &u);
  ASSERT_TRUE(found);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::get<std::string>(FindField(u.Fields, "Name")->Value), "bob");
  EXPECT_EQ(*FindField(u.Fields, "Name")->LMT, T(1000));
  EXPECT_EQ(std::get<db::UserLevel>(FindField(u.Fields, "Level")->Value), db::UserLevel::kNormal);
  EXPECT_EQ(std::get<db::QuickEntry>(FindField(u.Fields, "LastAccessEntry")->Value).FullName, "/a");
  EXPECT_EQ(*FindField(u.Fields, "LastAccessEntry")->LMT, T(1000));
  EXPECT_EQ(
      std::get<std::vector<db::QuickEntry>>(FindField(u.Fields, "QuickEntries")->Value).size(), 2u);
  // No birth date stored: zero value, zero LMT.
  EXPECT_TRUE(std::get<base::Time>(FindField(u.Fields, "BirthDate")->Value).IsZero());
  EXPECT_TRUE(FindField(u.Fields, "BirthDate")->LMT->IsZero());
}

TEST_F(UnitStoreTest, CompareLmtSortsFieldsByWhichSideIsNewer) {
  SaveBob(T(1000));
  struct Case {
    const char* field;
    db::OptTime lmt;
    const char* want;  // "old", "diff" or "none"
  } cases[] = {
      {"Name", T(1000), "none"},   // equal LMT, different value: nothing
      {"Name", T(999), "diff"},    // ours is newer: send it back
      {"Name", T(1001), "old"},    // theirs is newer: write it here
      {"BirthDate", T(1), "old"},  // nothing stored: any LMT is newer
      {"BirthDate", base::Time{}, "none"},
      {"Name", std::nullopt, "none"},  // no LMT: skipped
  };
  for (const auto& c : cases) {
    // The value "other" never matters: only LMTs are compared.
    Unit u{"User", "u1", {UnitField{c.field, std::string("other"), c.lmt}}, std::nullopt};
    auto cmp = CompareLMT(ctx_, db_, "user|u1", u);
    // The lists are inspected in order, so each case expects at most one non-empty list.
    std::string got = !cmp.old_fields.empty() ? "old" : !cmp.diff_fields.empty() ? "diff" : "none";
    EXPECT_EQ(got, c.want) << c.field << " " << (c.lmt ? c.lmt->Format() : "nil");
  }
}

TEST_F(UnitStoreTest, SaveUserUnitUsesEachFieldsWriter) {
  Unit u{"User",
         "u1",
         {UnitField{"Name", std::string("ann"), T(5)},
          UnitField{"Email", std::string("ann@example.org"), T(5)},
          UnitField{"Level", db::UserLevel::kNormal, T(5)},
          UnitField{"QuickEntries", std::vector<db::QuickEntry>{{"/", "h"}}, T(5)},
          UnitField{"LastAccessEntry", db::QuickEntry{"/", "h"}, T(5)},
          UnitField{"Evil", std::string("x"), T(5)}, UnitField{"Trash", std::string("two"), T(5)}},
         std::nullopt};
  LogCapture logs;
  auto [written, err] = SaveUnit(ctx_, db_, u);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(written);
  // Seven fields sent and five written: all but Evil and Trash.
  EXPECT_EQ(written->Fields.size(), 5u);
  EXPECT_EQ(HGet("user|u1", "Name"), "ann");
  EXPECT_EQ(HGet("user|u1", "Name.lmt"), T(5).Format());
  // The e-mail writer fills a set keyed by the address with the user's key.
  EXPECT_EQ(Members("user|ann@example.org"), std::vector<std::string>{"u1"});
  EXPECT_EQ(HGet("user|u1", "QuickEntries.len"), "1");
  EXPECT_EQ(HGet("user|u1", "LastAccessEntry.FullKey"), "h");
  // Unknown names and wrong types never reach the hash.
  EXPECT_FALSE(HExists("user|u1", "Evil"));
  EXPECT_FALSE(HExists("user|u1", "Trash"));
  EXPECT_EQ(logs.Count("unknown how to write unit field to cache"), 1);
  EXPECT_EQ(logs.Count("wrong type"), 1);

  // The same unit again writes nothing: no field, the last access entry
  // included, is newer than what is stored.
  auto [again, err2] = SaveUnit(ctx_, db_, u);
  ASSERT_FALSE(err2) << err2.Text();
  // Every LMT equals the stored one, so each writer reports no change.
  EXPECT_FALSE(again && !again->Fields.empty());
}

TEST_F(UnitStoreTest, SaveResourceUnitFilesParentAndDigestAndChildren) {
  Unit r = NewResourceUnit("r1");
  FindField(r.Fields, "ParentKey")->Value = std::string("p1");
  FindField(r.Fields, "Name")->Value = std::string("doc");
  FindField(r.Fields, "Hash")->Value = std::string("");
  // The parent writer reads this Trash value to choose the parent's set.
  FindField(r.Fields, "Trash")->Value = db::TrashKind::kLive;
  for (auto& f : r.Fields) f.LMT = T(10);
  Unit child = NewResourceUnit("c1");
  FindField(child.Fields, "ParentKey")->Value = std::string("r1");
  FindField(child.Fields, "Hash")->Value = std::string("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (auto& f : child.Fields) f.LMT = T(20);
  r.Subs = std::vector<Unit>{child};

  auto [written, err] = SaveUnit(ctx_, db_, r);
  ASSERT_FALSE(err);
  ASSERT_TRUE(written && written->Subs);
  EXPECT_EQ(written->Subs->size(), 1u);
  // Each ParentKey puts its resource in its parent's child set.
  EXPECT_EQ(Members("res|subs|p1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(Members("res|subs|r1"), std::vector<std::string>{"c1"});
  // The empty digest case takes the empty writer.
  EXPECT_FALSE(HExists("res|r1", "Hash"));  // empty digest: no field, no index
  EXPECT_EQ(Members("res|hash|da39a3ee5e6b4b0d3255bfef95601890afd80709"),
            std::vector<std::string>{"c1"});
  // With every field at T(10), the recomputed LastModifyTime is T(10).
  EXPECT_EQ(HGet("res|r1", "LastModifyTime"), T(10).Format());

  Unit loaded = NewResourceUnit("r1");
  // A present Subs asks LoadFullResourceToUnit for the children.
  loaded.Subs.emplace();
  auto [found, lerr] = LoadFullResourceToUnit(ctx_, db_, &loaded);
  ASSERT_TRUE(found);
  ASSERT_EQ(loaded.Subs->size(), 1u);
  EXPECT_EQ((*loaded.Subs)[0].Key, "c1");
  // Loaded children never carry their own Subs.
  EXPECT_FALSE((*loaded.Subs)[0].Subs);
}

TEST_F(UnitStoreTest, UnknownKindsAreRefused) {
  Unit odd{"Group", "g1", {}, std::nullopt};
  // rfind at position 0 checks the message begins with the prefix.
  EXPECT_EQ(SaveUnit(ctx_, db_, odd).second.Text().rfind("unknown how to save unit:", 0), 0u);
  EXPECT_EQ(LoadToUnit(ctx_, db_, &odd).second.Text().rfind("unknown how to load unit:", 0), 0u);
}

TEST_F(UnitStoreTest, PrintCompareFieldsNeverLogsThePassword) {
  SaveBob(T(1000));
  Unit u = NewUserUnit("u1");
  FindField(u.Fields, "Password")->Value = std::string("aaaabbbbccccddddeeeeffff0000111122223333");
  LogCapture logs;
  PrintCompareFields(ctx_, db_, "user|u1", u);
  // One log line per user field: 15.
  EXPECT_EQ(logs.Count("store.Field"), 15);
  // Neither the stored nor the received password appears in any line.
  EXPECT_EQ(logs.Count("5baa61e4"), 0);
  EXPECT_EQ(logs.Count("aaaabbbb"), 0);
  // The stored name shows once; the received unit's Name holds its zero value.
  EXPECT_EQ(logs.Count(R"("bob")"), 1);
}

TEST(UnitCheck, DropsUnknownMistypedAndFutureFieldsAndTooDeepUnits) {
  // With a 10-minute window, i.e. 600 seconds, an LMT 599 seconds ahead is kept and one 601
  // seconds ahead is dropped.
  base::Time now = T(1'700'000'000);
  Unit user{"User",
            "u1",
            {UnitField{"Name", std::string("ok"), T(1'700'000'000 + 599)},
             UnitField{"Desc", std::string("late"), T(1'700'000'000 + 601)},
             UnitField{"Evil", std::string("x"), T(1)}, UnitField{"Email", std::int64_t{5}, T(1)},
             UnitField{"BindUsers", std::string("a,b"), base::Time{}},
             UnitField{"Key", std::string("u2"), T(5)}},
            std::nullopt};
  Unit deep = NewResourceUnit("r1");
  Unit child = NewResourceUnit("c1");
  // r1 to c1 to g1 nests deeper than allowed, so the whole unit is refused.
  child.Subs = std::vector<Unit>{NewResourceUnit("g1")};
  deep.Subs = std::vector<Unit>{child};
  Unit shallow = NewResourceUnit("r2");
  Unit empty_child = NewResourceUnit("c2");
  // An empty Subs on a child is allowed, and the child comes back with Subs absent.
  empty_child.Subs.emplace();
  shallow.Subs = std::vector<Unit>{empty_child};

  LogCapture logs;
  auto kept = CheckReceivedUnits({}, {user, deep, shallow}, "peerX", now, std::chrono::minutes(10));
  ASSERT_EQ(kept.size(), 2u);
  // Of six fields, only Name and BindUsers survive.
  EXPECT_EQ(Names(kept[0]), (std::vector<std::string>{"Name", "BindUsers"}));
  EXPECT_EQ(kept[1].Key, "r2");
  EXPECT_FALSE((*kept[1].Subs)[0].Subs);
  EXPECT_EQ(logs.Count("repair ignore unknown unit field"), 1);
  EXPECT_EQ(logs.Count("wrong type"), 1);
  EXPECT_EQ(logs.Count("too far in the future"), 1);
  EXPECT_EQ(logs.Count("differs from the unit key"), 1);
  // Four field drops and two depth refusals: six lines name the peer.
  EXPECT_EQ(logs.Count("peerX"), 6);
  EXPECT_EQ(logs.Count("repair refuse unit nested too deep"), 2);
}

}  // namespace
}  // namespace velmor::repair
