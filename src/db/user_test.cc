/*
 * Exercises the user store against the store that StoreFixture provides (db_, store_ and ctx_).
 * Users are saved and loaded through SaveUser and LoadUser, and the raw hash fields and sets are
 * then read back with HGet, HExists and Members to check the LMT rule, trash protection, e-mail
 * bindings and the quick-entry writers and readers. The later groups test User on its own, with no
 * store: Equal and its log lines, QuickEntry comparison and renaming, JSON encoding and decoding,
 * the {:+} format, key and address checks, and the list of profile fields. LogCapture collects log
 * lines so that tests can count exact messages.
 */
#include "db/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/test_util.h"
#include "db/user_store.h"

namespace velmor::db {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::StoreFixture;
using ::testing::UnorderedElementsAre;

// Whole-second times, used both as LMTs and as expected companion text through Format().
base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec, 0);
}

// Every member is set, and each optional one is present, so the count in
// SaveThenLoadGivesTheSameUser covers every kind of field. BirthDate carries a 3600-second offset,
// which the load must keep as "+01:00".
User FullUser() {
  User u;
  u.Key = "u1";
  u.Name = "Ann";
  u.Password = "5bc321d213e91c51bdc9f308e3206873acf1293f";
  u.Gender = "f";
  u.Address = "Main St 1";
  u.Email = "ann@example.org";
  u.Desc = "hello";
  u.Avatar = "a.png";
  u.BirthDate = base::Time{631152000, 0, 3600};
  u.CreateTime = base::Time{1700000000, 5, 0};
  u.LastLoginTime = T(1700000100);
  u.Level = UserLevel::kNormal;
  u.Trash = TrashKind::kLive;
  u.LastAccessEntry = QuickEntry{"/Docs", "home/k1"};
  u.QuickEntries = {{"/", "home"}, {"/Docs", "home/k1"}, {"/Docs/2019", "home/k1/k2"}};
  return u;
}

// Builds n entries whose names and keys embed the tag and index, so lists built with different
// tags or lengths never compare equal.
std::vector<QuickEntry> Entries(int n, std::string_view tag) {
  std::vector<QuickEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({fmt::format("/{}{}", tag, i), fmt::format("home/{}{}", tag, i)});
  }
  return out;
}

// Load expects a successful read; a missing hash still gives a default User, because LoadUser
// leaves its target untouched.
class UserStoreTest : public StoreFixture {
 protected:
  std::pair<std::int64_t, base::Error> Save(const User& u, OptTime lmt) {
    return SaveUser(ctx_, db_, &u, lmt);
  }
  User Load(std::string_view key) {
    User u;
    auto err = LoadUser(ctx_, db_, key, &u);
    EXPECT_FALSE(err) << err.Text();
    return u;
  }
};

// ---- Save and load ----

TEST_F(UserStoreTest, SaveThenLoadGivesTheSameUser) {
  User u = FullUser();
  auto [n, err] = Save(u, T(1000));
  ASSERT_FALSE(err) << err.Text();
  // 12 fields with companions, e-mail field + companion + set member, the
  // entry's companion and two sub-fields, 3 entries x 2 + len + companion,
  // and the "AllUsers" member.
  EXPECT_EQ(n, 12 * 2 + 3 + 3 + 8 + 1);
  User back = Load("u1");
  EXPECT_TRUE(back.Equal(u));
  EXPECT_EQ(back.Level, UserLevel::kNormal);
  EXPECT_EQ(back.Trash, TrashKind::kLive);
  // The offset survives the round trip; the instant alone would not pin this text.
  EXPECT_EQ(back.BirthDate->Format(), "1990-01-01T01:00:00+01:00");
  EXPECT_EQ(HGet("user|u1", "Name.lmt"), T(1000).Format());
  EXPECT_EQ(HGet("user|u1", "QuickEntries.len"), "3");
  EXPECT_EQ(HGet("user|u1", "QuickEntries[2].FullKey"), "home/k1/k2");
  EXPECT_EQ(HGet("user|u1", "LastAccessEntry.lmt"), T(1000).Format());
  EXPECT_THAT(Members("user|ann@example.org"), ElementsAre("u1"));
  EXPECT_THAT(ListAllUsers(db_).first, ElementsAre("u1"));
}

TEST_F(UserStoreTest, AbsentTimesAndEntryAreNotWritten) {
  User u;
  u.Key = "u2";
  ASSERT_FALSE(Save(u, T(5)).second);
  for (const char* field : {"BirthDate", "CreateTime", "LastLoginTime", "LastAccessEntry.FullKey",
                            "LastAccessEntry.lmt", "QuickEntries.len", "Email.lmt"}) {
    SCOPED_TRACE(field);
    // Only Email.lmt is expected to exist. The empty Email field is still written with its
    // companion, while absent times, the absent entry and the empty entry list write nothing.
    EXPECT_EQ(HExists("user|u2", field), std::string_view(field) == "Email.lmt");
  }
  EXPECT_TRUE(Members("user|").empty());  // an empty address binds nothing
  User back = Load("u2");
  EXPECT_FALSE(back.BirthDate);
  // The stored hash has no LastAccessEntry sub-fields, yet LoadUser resets the entry to an empty
  // one before reading.
  EXPECT_EQ(back.LastAccessEntry, QuickEntry{});  // loading always gives an entry
}

TEST_F(UserStoreTest, OlderSaveKeepsEveryNewerFieldIncludingTheLastAccessEntry) {
  User u = FullUser();
  ASSERT_FALSE(Save(u, T(2000)).second);
  User old = u;
  old.Name = "Old Ann";
  old.LastAccessEntry = QuickEntry{"/Old", "home/old"};
  old.QuickEntries = Entries(1, "old");
  // Every field of this save carries T(1000), which is older than the stored T(2000), so each
  // field write is refused one by one. That includes the one-entry list, which is why three
  // entries remain.
  ASSERT_FALSE(Save(old, T(1000)).second);
  User back = Load("u1");
  EXPECT_EQ(back.Name, "Ann");
  EXPECT_EQ(back.QuickEntries.size(), 3u);
  // A late older copy must not replace the newer entry (nor half of it).
  EXPECT_EQ(back.LastAccessEntry, u.LastAccessEntry);
  EXPECT_EQ(HGet("user|u1", "LastAccessEntry.lmt"), T(2000).Format());

  // A newer one replaces it; one without an LMT always does.
  ASSERT_FALSE(WriteUserLastAccessEntry(db_, "user|u1", "LastAccessEntry",
                                        QuickEntry{"/New", "home/new"}, T(3000))(ctx_).second);
  EXPECT_EQ(Load("u1").LastAccessEntry, (QuickEntry{"/New", "home/new"}));
  // A strictly newer LMT (3000 > 2000) replaces both sub-fields and the companion together.
  ASSERT_FALSE(WriteUserLastAccessEntry(db_, "user|u1", "LastAccessEntry",
                                        QuickEntry{"/Any", "home/any"}, std::nullopt)(ctx_).second);
  EXPECT_EQ(Load("u1").LastAccessEntry, (QuickEntry{"/Any", "home/any"}));
  // The write without an LMT changed the members but left the companion at T(3000).
  EXPECT_EQ(HGet("user|u1", "LastAccessEntry.lmt"), T(3000).Format());
}

TEST_F(UserStoreTest, TrashedUserIsNeverWrittenAgain) {
  User u = FullUser();
  u.Trash = TrashKind::kTrashed;
  ASSERT_FALSE(Save(u, T(1000)).second);
  LogCapture logs;
  User changed = u;
  changed.Name = "New";
  changed.Trash = TrashKind::kLive;
  changed.Email = "new@example.org";
  // The refusal depends on the stored Trash of 2 and not on the copy being saved, so setting
  // changed.Trash to live does not reopen the user, and the new address is never bound.
  auto [n, err] = Save(changed, T(5000));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HGet("user|u1", "Name"), "Ann");
  EXPECT_EQ(HGet("user|u1", "Trash"), "2");
  EXPECT_TRUE(Members("user|new@example.org").empty());
  EXPECT_EQ(logs.Count("user:u1 is marked trash already, can't modify"), 1);
}

TEST_F(UserStoreTest, EmailChangeAddsNewBindingAndKeepsTheOld) {
  User u = FullUser();
  // Saving with T(2) writes the new Email field and adds the key to the new address's set. Nothing
  // removes it from the old set, so both sets list u1 until DelEmailBindUser is called.
  ASSERT_FALSE(Save(u, T(1)).second);
  u.Email = "ann@new.org";
  ASSERT_FALSE(Save(u, T(2)).second);
  EXPECT_EQ(HGet("user|u1", "Email"), "ann@new.org");
  EXPECT_THAT(ListEmailBindUsers(db_, "ann@new.org").first, ElementsAre("u1"));
  EXPECT_THAT(ListEmailBindUsers(db_, "ann@example.org").first, ElementsAre("u1"));
  auto [removed, err] = DelEmailBindUser(db_, "ann@example.org", "u1");
  EXPECT_FALSE(err);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(ListEmailBindUsers(db_, "ann@example.org").first.empty());
}

TEST_F(UserStoreTest, OlderEmailStillBindsTheAddress) {
  User u = FullUser();
  ASSERT_FALSE(Save(u, T(10)).second);
  // T(5) is older than the stored T(10), so only the set member is added.
  auto [n, err] = WriteUserEmail(db_, "user|u1", "Email", "u1", "old@example.org", T(5))(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);  // the field is kept, the set member is added
  EXPECT_EQ(HGet("user|u1", "Email"), "ann@example.org");
  EXPECT_THAT(Members("user|old@example.org"), ElementsAre("u1"));
}

// ---- Quick entries ----

TEST_F(UserStoreTest, EmptyEntryListLeavesStoredEntriesAlone) {
  User u = FullUser();
  ASSERT_FALSE(Save(u, T(1)).second);
  u.QuickEntries.clear();
  // An empty list means nothing is written, so both the length and the companion keep the values
  // from T(1) and are not cleared.
  ASSERT_FALSE(Save(u, T(2)).second);
  EXPECT_EQ(HGet("user|u1", "QuickEntries.len"), "3");
  EXPECT_EQ(HGet("user|u1", "QuickEntries.lmt"), T(1).Format());
  EXPECT_EQ(Load("u1").QuickEntries.size(), 3u);
}

TEST_F(UserStoreTest, ReplacingEntriesDeletesEveryOldSubField) {
  User u = FullUser();
  u.QuickEntries = Entries(5, "a");
  ASSERT_FALSE(Save(u, T(1)).second);
  LogCapture logs;
  u.QuickEntries = Entries(3, "b");
  // Five stored entries mean ten old sub-fields to delete, and all ten exist, so no warning is
  // logged. Indices 3 and 4 would survive if only the new count were overwritten.
  ASSERT_FALSE(Save(u, T(2)).second);
  EXPECT_EQ(HGet("user|u1", "QuickEntries.len"), "3");
  for (int i = 3; i < 5; ++i) {
    EXPECT_FALSE(HExists("user|u1", fmt::format("QuickEntries[{}].FullKey", i)));
    EXPECT_FALSE(HExists("user|u1", fmt::format("QuickEntries[{}].FullName", i)));
  }
  EXPECT_EQ(Load("u1").QuickEntries, Entries(3, "b"));
  EXPECT_EQ(logs.Count("delete old QuickEntry(s)"), 0);
}

TEST_F(UserStoreTest, DeletingFewerOldSubFieldsThanCountedIsWarned) {
  // The stored length claims two entries, but only entry 0's sub-fields exist.
  ASSERT_FALSE(db_.HMset("user|u1", {{"QuickEntries.len", "2"},
                                     {"QuickEntries[0].FullKey", "k"},
                                     {"QuickEntries[0].FullName", "/n"}}));
  LogCapture logs;
  auto [n, err] =
      WriteUserQuickEntries(db_, "user|u1", "QuickEntries", Entries(1, "c"), T(3))(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 4);  // two sub-fields, the length, the companion
  // The writer expects 2 entries x 2 sub-fields = 4 deletions and finds 2. This is only a warning,
  // so the write still succeeds.
  EXPECT_EQ(logs.Count("delete old QuickEntry(s), key:user|u1, field:QuickEntries, must delete "
                       "num:4, actual delete num:2, error:<nil>"),
            1);
}

TEST_F(UserStoreTest, BuildingTheEntriesWriterChangesNothingUntilItRuns) {
  User u = FullUser();
  ASSERT_FALSE(Save(u, T(1)).second);
  // The writer only captures its arguments; the store is read and written when it is called with a
  // context.
  LedisWriter pending =
      WriteUserQuickEntries(db_, "user|u1", "QuickEntries", Entries(1, "x"), T(2));
  EXPECT_EQ(Load("u1").QuickEntries, u.QuickEntries);
  ASSERT_FALSE(pending(ctx_).second);
  EXPECT_EQ(Load("u1").QuickEntries, Entries(1, "x"));
}

TEST_F(UserStoreTest, EntryReadersFillLmtTargets) {
  User u = FullUser();
  ASSERT_FALSE(Save(u, T(7)).second);
  // The target already holds one entry. The reader appends to it and does not clear it, which is
  // why the size is 1 + 3.
  std::vector<QuickEntry> entries{{"/pre", "pre"}};
  OptTime lmt;
  auto [n, err] = ReadUserQuickEntries(db_, "user|u1", "QuickEntries", &entries, &lmt)(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 7);
  ASSERT_EQ(entries.size(), 4u);  // appended to what was there
  EXPECT_EQ(entries[3], u.QuickEntries[2]);
  EXPECT_EQ(lmt, T(7));

  QuickEntry last;
  OptTime last_lmt;
  auto [ln, lerr] =
      ReadUserLastAccessEntry(db_, "user|u1", "LastAccessEntry", &last, &last_lmt)(ctx_);
  EXPECT_FALSE(lerr);
  // 3 is the companion plus the two sub-fields.
  EXPECT_EQ(ln, 3);
  EXPECT_EQ(last, *u.LastAccessEntry);
  EXPECT_EQ(last_lmt, T(7));
}

TEST_F(UserStoreTest, UnreadableEntryCountReadsNothing) {
  // The length cannot be parsed, so the reader logs a warning and reports zero reads with no
  // error, leaving the target empty.
  ASSERT_FALSE(db_.HSet("user|u1", "QuickEntries.len", "many"));
  LogCapture logs;
  std::vector<QuickEntry> entries;
  auto [n, err] = ReadUserQuickEntries(db_, "user|u1", "QuickEntries", &entries, nullptr)(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(logs.Count("read QuickEntry(s) len, key:user|u1, field:QuickEntries, failed:"), 1);
}

// ---- Load failures ----

TEST_F(UserStoreTest, LoadOfMissingKeyLeavesTargetUntouched) {
  User u = FullUser();
  EXPECT_FALSE(LoadUser(ctx_, db_, "nobody", &u));
  EXPECT_EQ(u.Name, "Ann");
  EXPECT_EQ(u.QuickEntries.size(), 3u);
}

TEST_F(UserStoreTest, LoadFailuresGiveTheirTexts) {
  // A null target is refused before the store is touched.
  EXPECT_EQ(LoadUser(ctx_, db_, "u1", nullptr).Text(), "outUser must not be nil");
  // 300 does not fit the int8 that Level is parsed into, and the whole load fails with the parse
  // error wrapped.
  ASSERT_FALSE(db_.HSet("user|u1", "Level", "300"));
  User u;
  EXPECT_EQ(LoadUser(ctx_, db_, "u1", &u).Text(),
            "LoadUser failed:read key:user|u1, field:Level parse to int8 failed:parsing \"300\": "
            "value out of range");
  // After Close every store call fails, which gives the query-level text for the load and a write
  // failure for the save.
  store_->Close();
  EXPECT_EQ(LoadUser(ctx_, db_, "u1", &u).Text(), "QueryUser: user|u1 failed:store is closed");
  auto [n, err] = SaveUser(ctx_, db_, &u, std::nullopt);
  EXPECT_EQ(n, 0);
  // The plain fields are written in one step, so the failure names them all.
  EXPECT_THAT(err.Text(), StartsWith("SaveUser failed:write key:user|, field:Key,Name,"));
  EXPECT_THAT(err.Text(), EndsWith(",Trash, failed:store is closed"));
  EXPECT_EQ(SaveUser(ctx_, db_, nullptr, T(1)), (std::pair<std::int64_t, base::Error>(0, {})));
}

// ---- Comparisons ----

TEST(UserEqualTest, ComparesTheListedFieldsOnly) {
  LogCapture logs;
  User a = FullUser();
  User b = a;
  b.Level = UserLevel::kUnset;
  b.Trash = TrashKind::kTrashed;
  EXPECT_TRUE(a.Equal(b));
  // The same instants in other zones.
  b.CreateTime = a.CreateTime->UTC();
  b.CreateTime->offset = -3600;
  std::reverse(b.QuickEntries.begin(), b.QuickEntries.end());
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(logs.Lines().size(), 0u);

  struct Case {
    const char* field;
    std::function<void(User&)> change;
  };
  const Case cases[] = {
      {"Email", [](User& u) { u.Email = "x@y.z"; }},
      {"BirthDate", [](User& u) { u.BirthDate.reset(); }},
      {"LastAccessEntry", [](User& u) { u.LastAccessEntry.reset(); }},
      {"QuickEntries", [](User& u) { u.QuickEntries[1].FullName = "/Other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    User changed = a;
    c.change(changed);
    EXPECT_FALSE(a.Equal(changed));
    // Each differing member logs exactly one "user equal false by F " line naming it.
    EXPECT_EQ(logs.Count(fmt::format("user equal false by {} ", c.field)), 1);
  }
}

TEST(UserEqualTest, PasswordDifferenceIsLoggedWithoutTheDigests) {
  LogCapture logs;
  User a = FullUser();
  User b = a;
  b.Password = "0000000000000000000000000000000000000000";
  EXPECT_FALSE(a.Equal(b));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("user equal false by Password"));
  // Neither digest may appear in the log line, only the name of the field.
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr(a.Password)));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr(b.Password)));
}

TEST(QuickEntryTest, EqualityOfAbsentAndListedEntries) {
  EXPECT_TRUE(QuickEntryEqual(std::nullopt, std::nullopt));
  // An absent entry differs from a present empty one; the lists below compare equal only when they
  // have the same length, in any order.
  EXPECT_FALSE(QuickEntryEqual(QuickEntry{}, std::nullopt));
  EXPECT_TRUE(QuickEntryEqual(QuickEntry{"/a", "h/a"}, QuickEntry{"/a", "h/a"}));
  EXPECT_TRUE(QuickEntriesEqual(Entries(3, "a"),
                                {Entries(3, "a")[2], Entries(3, "a")[0], Entries(3, "a")[1]}));
  EXPECT_FALSE(QuickEntriesEqual(Entries(3, "a"), Entries(2, "a")));
}

TEST(QuickEntryTest, ChangeQuickEntryPart) {
  struct Case {
    QuickEntry entry;
    const char* res_key;
    const char* new_name;
    bool changed;
    const char* full_name_after;
  };
  // Each key element after the first is paired with the name element at the same depth, and the
  // name element paired with res_key is renamed. For example, "homeKey/k1/k2" with "/Docs/2019" at
  // k1 renames "Docs" and gives "/Papers/2019". The root "/" never changes, and blanks around both
  // paths are trimmed. FullKey is never altered.
  const Case cases[] = {
      {{"/", "homeKey"}, "homeKey", "X", false, "/"},
      {{"/", "homeKey"}, "k9", "X", false, "/"},
      {{"/Music", "homeKey/k4"}, "k4", "Songs", true, "/Songs"},
      {{"/Docs/2019", "homeKey/k1/k2"}, "k1", "Papers", true, "/Papers/2019"},
      {{"/Docs/2019", "homeKey/k1/k2"}, "k2", "2020", true, "/Docs/2020"},
      {{" /Docs/ ", " homeKey/k1/ "}, "k1", "D", true, "/D"},
      // "k" is inside the key text but is no element of the path.
      {{"/Docs", "homeKey/k1"}, "k", "X", false, "/Docs"},
      // The key path is longer than the name path.
      {{"/Docs", "homeKey/k1/k2"}, "k2", "X", false, "/Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.FullKey + " at " + c.res_key);
    QuickEntry e = c.entry;
    EXPECT_EQ(e.ChangeQuickEntryPart(c.res_key, c.new_name), c.changed);
    EXPECT_EQ(e.FullName, c.full_name_after);
    EXPECT_EQ(e.FullKey, c.entry.FullKey);
  }
}

// ---- JSON ----

TEST(UserJsonTest, EmptyFieldsAreLeftOut) {
  // Empty strings, absent times, Level 0 and Trash 0 are left out. An entry's empty FullKey is
  // dropped inside the entry too, so an all-default User encodes as "{}".
  User u;
  u.Key = "u1";
  u.Level = UserLevel::kNormal;
  u.LastAccessEntry = QuickEntry{"/", ""};
  nlohmann::ordered_json j = u;
  EXPECT_EQ(j.dump(), R"({"Key":"u1","Level":1,"LastAccessEntry":{"FullName":"/"}})");
  EXPECT_EQ(nlohmann::json(User{}).dump(), "{}");
}

TEST(UserJsonTest, RoundTripsAndStringHidesThePassword) {
  User u = FullUser();
  nlohmann::json j = u;
  EXPECT_EQ(j["BirthDate"], "1990-01-01T01:00:00+01:00");
  // JSON carries the password so that a round trip keeps it; only String() and the {:+} format
  // hide it.
  EXPECT_EQ(j["Password"], u.Password);
  User back = j.get<User>();
  EXPECT_TRUE(back.Equal(u));
  EXPECT_EQ(back.Level, u.Level);

  std::string text = u.String();
  EXPECT_EQ(text.find("Password"), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"Key":"u1","Name":"Ann","Gender":"f",)", 0), 0u) << text;
}

TEST(UserJsonTest, DecodingFollowsTheUsualRules) {
  // Decoding ignores unknown members, reads a null LastAccessEntry as absent, and keeps fractional
  // seconds and the Z zone in the time text.
  auto [u, err] = UserFromJson(
      R"({"Name":"Bo","Level":1,"CreateTime":"2024-01-02T03:04:05.5Z","LastAccessEntry":null,
          "QuickEntries":[{"FullName":"/","FullKey":"h"}],"Unknown":[1,2]})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.Name, "Bo");
  EXPECT_EQ(u.Level, UserLevel::kNormal);
  EXPECT_EQ(u.CreateTime->Format(), "2024-01-02T03:04:05.5Z");
  EXPECT_FALSE(u.LastAccessEntry);
  EXPECT_THAT(u.QuickEntries, ElementsAre(QuickEntry{"/", "h"}));

  // Each case fails a different rule: a range, a type, an integer, a time text, an array shape, a
  // top-level object and the syntax.
  for (const char* bad : {R"({"Level":300})", R"({"Name":5})", R"({"Level":1.5})",
                          R"({"BirthDate":"soon"})", R"({"QuickEntries":{}})", "[1]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(UserFromJson(bad).second);
  }
  EXPECT_EQ(UserFromJson(R"({"Level":300})").second.Text(),
            "json: cannot unmarshal number 300 into field User.Level of type int8");
}

TEST(UserFormatTest, PlusVNamesTheFieldsInRecordOrder) {
  User u;
  u.Key = "k";
  u.QuickEntries = {{"/", "k"}};
  // Members are printed in record order; the password is always shown as <hidden>, absent times
  // and entries as <nil>, and zero enums as 0.
  EXPECT_EQ(fmt::format("{:+}", u),
            "{Key:k Name: Password:<hidden> Gender: Address: Email: Desc: Avatar: BirthDate:<nil> "
            "CreateTime:<nil> LastLoginTime:<nil> Level:0 Trash:0 LastAccessEntry:<nil> "
            "QuickEntries:[{FullName:/ FullKey:k}]}");
}

TEST(UserFormsTest, KeysAndAddressesThatCanNameAUser) {
  struct Case {
    std::string text;
    bool key, email;
  };
  // The "@b.cc" suffix is five bytes, so long_local + "@b.cc" is exactly kMaxUserEmailBytes and
  // passes, while one more byte fails.
  const std::string long_local(kMaxUserEmailBytes - 5, 'a');
  for (const Case& c : {
           // Upper-case letters pass as a key; a missing last character, an underscore in place of
           // a hyphen, or a 'g' fail it.
           Case{"0e5e2f6a-3d1b-11ef-9a3c-0242ac120002", true, false},
           Case{"0E5E2F6A-3D1B-11EF-9A3C-0242AC120002", true, false},
           Case{"0e5e2f6a-3d1b-11ef-9a3c-0242ac12000", false, false},
           Case{"0e5e2f6a_3d1b-11ef-9a3c-0242ac120002", false, false},
           Case{"0e5e2f6a-3d1b-11ef-9a3c-0242ac12000g", false, false},
           Case{"u1", false, false},
           Case{"a@b.cc", false, true},
           Case{long_local + "@b.cc", false, true},
           Case{long_local + "a@b.cc", false, false},  // one byte over the bound
           Case{"a@b", false, false},
       }) {
    EXPECT_EQ(IsWellFormedKey(c.text), c.key) << c.text;
    EXPECT_EQ(IsEmailAddress(c.text), c.email) << c.text;
  }
}

// A profile edit may change these and no other member: a flag on the key,
// the digest, the address or the level would let an edit take them over.
TEST(UserSchemaTest, ProfileFieldsAreTheEditableMembersOnly) {
  std::vector<std::string_view> profile;
  // ForEachField visits members in record order, so the expected list must follow that order, and
  // adding a flag to any other member fails this test.
  schema::ForEachField<User>([&](const auto& def) {
    if (def.profile) profile.push_back(def.name);
  });
  EXPECT_THAT(profile, ::testing::ElementsAre("Name", "Gender", "Address", "Desc", "Avatar",
                                              "BirthDate", "LastAccessEntry", "QuickEntries"));
}

}  // namespace
}  // namespace velmor::db
