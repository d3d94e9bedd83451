/*
 * Tests the hash field helpers against a store fixture. They cover WriteToHash and its
 * last-modify-time (LMT) rule, where a companion field named field + ".lmt" decides whether a
 * timed write may replace the value. They also cover the decimal and time encodings that
 * ReadFromHash reads back, the batch and LMT-only readers and writers, and the composers that
 * chain writers and readers. A writer or reader acts only when called with a context, and then
 * answers a count and an error. The tests expect HGet to answer empty text for a field never
 * written.
 */
#include "db/field.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "db/test_util.h"

namespace velmor::db {
namespace {

using testing::LogCapture;
using testing::StoreFixture;

// Every fixture test works on this one hash key, and the expected error and log texts embed it as
// res|k1.
constexpr std::string_view kKey = "res|k1";

// A time at `sec` Unix seconds with zero nanoseconds; a companion written with lmt T(200) is
// stored as T(200).Format().
base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec, 0);
}

class FieldTest : public StoreFixture {
 protected:
  // Runs a built writer with the fixture's context and answers its (count, error) pair.
  std::pair<std::int64_t, base::Error> Run(const LedisWriter& w) { return w(ctx_); }

  void Put(std::string_view field, std::string_view value) {
    // HSet answers an error that tests false on success, so a failed seed fails the test fatally.
    ASSERT_FALSE(db_.HSet(kKey, field, value));
  }
};

// ---- Writes and the LMT rule ----

TEST_F(FieldTest, WriteToHashFollowsTheLmtRule) {
  // count is the writer's answer: 0 when nothing is written, 1 for the value alone, 2 for the
  // value and its companion.
  struct Case {
    const char* name;
    bool stored_companion;
    OptTime lmt;
    std::int64_t count;
    const char* value_after;
    const char* companion_after;
  };
  // Kept as named strings so that the c_str pointers in cases stay valid for the whole loop.
  const std::string t100 = T(100).Format();
  const std::string t200 = T(200).Format();
  const std::string t50 = T(50).Format();
  // Each case starts from the value "old". With a stored companion of T(100), only a strictly
  // later LMT (T(200)) passes, and T(100) and T(50) are refused. Without a companion, any LMT
  // passes and becomes the companion.
  const Case cases[] = {
      {"equal lmt writes nothing", true, T(100), 0, "old", t100.c_str()},
      {"earlier lmt writes nothing", true, T(50), 0, "old", t100.c_str()},
      {"later lmt writes value and companion", true, T(200), 2, "new", t200.c_str()},
      {"no lmt writes value, keeps companion", true, std::nullopt, 1, "new", t100.c_str()},
      {"no companion counts as never modified", false, T(50), 2, "new", t50.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both fields so each case starts from the same state; the pair's second member is the
    // error.
    ASSERT_FALSE(db_.HDel(kKey, {"Name", "Name.lmt"}).second);
    Put("Name", "old");
    if (c.stored_companion) Put("Name.lmt", t100);
    auto [n, err] = Run(WriteToHash(db_, std::string(kKey), "Name", std::string("new"), c.lmt));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(HGet(kKey, "Name"), c.value_after);
    EXPECT_EQ(HGet(kKey, "Name.lmt"), c.companion_after);
  }
}

// A companion that does not parse refuses every timed write, even one at 2^30 seconds, without
// answering an error, and the failure is logged once. An untimed write still replaces the value
// and leaves the bad companion as stored.
TEST_F(FieldTest, BadCompanionBlocksLmtWritesOnly) {
  LogCapture logs;
  Put("Name", "old");
  Put("Name.lmt", "not a time");
  auto [n, err] = Run(WriteToHash(db_, std::string(kKey), "Name", std::string("new"), T(1 << 30)));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(HGet(kKey, "Name"), "old");
  EXPECT_EQ(logs.Count("before write key:res|k1, field:Name.lmt, parse it's last modify time "
                       "failed:"),
            1);

  auto [n2, err2] = Run(WriteToHash(db_, std::string(kKey), "Name", "newer", std::nullopt));
  EXPECT_FALSE(err2);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(HGet(kKey, "Name"), "newer");
  EXPECT_EQ(HGet(kKey, "Name.lmt"), "not a time");
}

// An empty OptTime has nothing to store, so even with an LMT the writer answers 0 and creates
// neither field.
TEST_F(FieldTest, AbsentOptionalTimeWritesNeitherFieldNorCompanion) {
  auto [n, err] = Run(WriteToHash(db_, std::string(kKey), "CreateTime", OptTime(), T(10)));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(HExists(kKey, "CreateTime"));
  EXPECT_FALSE(HExists(kKey, "CreateTime.lmt"));
}

// With the store closed, each writer and reader wraps the store's error with the key and field,
// and the read leaves its target untouched. IsTrash falls back to kUnset, and WriteLMT passes the
// store's text on bare.
TEST_F(FieldTest, StoreFailuresAreReportedWithFieldNames) {
  store_->Close();
  auto [n, err] = Run(WriteToHash(db_, std::string(kKey), "Name", "v", std::nullopt));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), "write key:res|k1, field:Name, failed:store is closed");

  std::string target = "keep";
  auto [rn, rerr] = ReadFromHash(db_, std::string(kKey), "Name", &target)(ctx_);
  EXPECT_EQ(rn, 0);
  EXPECT_EQ(rerr.Text(), "read key:res|k1, field:Name, failed:store is closed");
  EXPECT_EQ(target, "keep");

  auto [exists, exists_err] = IsExistInHash(db_, kKey);
  EXPECT_FALSE(exists);
  EXPECT_EQ(exists_err.Text(), "HKeyExists failed:store is closed");
  EXPECT_EQ(IsTrash(db_, kKey, "Trash"), TrashKind::kUnset);

  auto [ln, lerr] = WriteLMT(ctx_, db_, kKey, "Name", T(1));
  EXPECT_EQ(ln, 0);
  EXPECT_EQ(lerr.Text(), "store is closed");
}

// Two writers of one field race in every round, the older and the newer
// LMT in both orders. Whatever the interleaving, the field must end with
// the newer value and the newer companion: a torn (value, LMT) pair would
// freeze the older value, since the newer write could never pass again.
TEST_F(FieldTest, NewestLmtWinsRacingWritersOfOneField) {
  constexpr int kRounds = 3000;
  // Both threads spin until the other arrives, so each round starts them
  // as close together as the machine allows.
  std::atomic<int> arrived{0};
  // A reusable barrier built from counts that only grow: round r waits until both threads together
  // have arrived 2 * (r + 1) times, so round 0 releases at 2 and round 1 at 4.
  auto start_round = [&](int r) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * (r + 1)) {
    }
  };
  auto writer = [&](bool older) {
    for (int r = 0; r < kRounds; ++r) {
      // Each round uses a fresh key, so whichever writer runs first meets no companion and always
      // passes.
      std::string key = "race|" + std::to_string(r);
      // Odd rounds swap which thread writes first in program order.
      bool mine_older = (r % 2 == 0) == older;
      // Both LMTs share the round's second and differ only in nanoseconds (1 for the older, 2 for
      // the newer), so the rule must compare below the second.
      base::Time lmt = base::Time::FromUnix(1000 + r, mine_older ? 1 : 2);
      start_round(r);
      auto [n, err] = WriteToHash(db_, key, "Name", std::string(mine_older ? "old" : "new"), lmt)(ctx_);
      EXPECT_FALSE(err) << err.Text();
    }
  };
  // Thread a holds the older LMT in even rounds and the newer one in odd rounds.
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  int torn = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::string key = "race|" + std::to_string(r);
    base::Time newer = base::Time::FromUnix(1000 + r, 2);
    // Counts the rounds whose final state is anything but the newer value with the newer
    // companion.
    if (HGet(key, "Name") != "new" || HGet(key, "Name.lmt") != newer.Format()) ++torn;
    // An equal LMT must be refused, so this checks that the stored companion really is the newer
    // one.
    auto [n, err] = WriteToHash(db_, key, "Name", std::string("new"), newer)(ctx_);
    EXPECT_EQ(n, 0) << "round " << r << ": re-applying the newer write must write nothing";
  }
  EXPECT_EQ(torn, 0);
}

TEST_F(FieldTest, WriteNewerFieldsDecidesEachFieldInOneStep) {
  Put("A", "a0");
  Put("A.lmt", T(100).Format());
  Put("B", "b0");
  Put("B.lmt", T(100).Format());
  // Entries are applied in list order. A counts 2, B counts 0, C counts 1, D counts 0 because it
  // has no value, and the second A counts 0 because it is judged against the T(200) the first A
  // just stored: 2 + 1 = 3.
  auto [n, err] = WriteNewerFields(ctx_, db_, kKey,
                                   {
                                       {"A", "a1", T(200)},        // newer: value and companion
                                       {"B", "b1", T(50)},         // older: nothing
                                       {"C", "c1", std::nullopt},  // no LMT: value only
                                       {"D", std::nullopt, T(1)},  // nothing to write
                                       {"A", "a2", T(150)},        // older than the first A
                                   });
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(HGet(kKey, "A"), "a1");
  EXPECT_EQ(HGet(kKey, "A.lmt"), T(200).Format());
  EXPECT_EQ(HGet(kKey, "B"), "b0");
  EXPECT_EQ(HGet(kKey, "C"), "c1");
  // C was written without an LMT, so it has no companion.
  EXPECT_EQ(HGet(kKey, "C.lmt"), "");
  EXPECT_EQ(HGet(kKey, "D"), "");
}

// ---- Encoding round trips ----

// Writes `value` without LMT, checks the stored bytes and reads it back.
template <typename T>
void RoundTrip(const DB& db, const T& value, std::string_view stored) {
  base::Context ctx;
  auto [n, err] = WriteToHash(db, "h", "f", value, std::nullopt)(ctx);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(db.HGet("h", "f").first, stored);
  T back{};
  auto [rn, rerr] = ReadFromHash(db, "h", "f", &back)(ctx);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(rn, 1);
  EXPECT_EQ(back, value);
}

// Integers and the enumerations are stored in signed or unsigned decimal, including the full
// uint64 range and an enumeration value outside the named constants. Bytes keep NUL and 0xff as
// they are.
TEST_F(FieldTest, EveryValueTypeRoundTrips) {
  RoundTrip(db_, std::string("some text"), "some text");
  RoundTrip(db_, std::int64_t{-1234567890123}, "-1234567890123");
  RoundTrip(db_, std::int32_t{-7}, "-7");
  RoundTrip(db_, std::uint64_t{18446744073709551615u}, "18446744073709551615");
  RoundTrip(db_, std::uint16_t{65535}, "65535");
  RoundTrip(db_, TrashKind::kTrashed, "2");
  RoundTrip(db_, ResourceKind::kDir, "2");
  RoundTrip(db_, UserLevel::kNormal, "1");
  RoundTrip(db_, static_cast<TrashKind>(-1), "-1");
  // fmt prints the enumerations as plain numbers, including values outside the named constants.
  EXPECT_EQ(fmt::format("{} {}", TrashKind::kTrashed, static_cast<UserLevel>(-3)), "2 -3");
  RoundTrip(db_, Bytes{'a', 0, 'b', 0xff}, std::string_view("a\0b\xff", 4));
  // The fields are seconds, nanoseconds and an offset in seconds. 1700000000 is 22:13:20 UTC,
  // shown at +01:00 as 23:13:20, and 120000000 ns prints as .12 with its trailing zeros dropped.
  base::Time t{1700000000, 120000000, 3600};
  RoundTrip(db_, t, "2023-11-14T23:13:20.12+01:00");
  // The Unix epoch with no offset prints with Z.
  RoundTrip(db_, OptTime(T(0)), "1970-01-01T00:00:00Z");
}

TEST_F(FieldTest, ReadTimeKeepsTheStoredOffset) {
  // Nanosecond precision and a negative half-hour offset must survive the read unchanged.
  Put("t", "2024-01-02T03:04:05.000000001-07:30");
  OptTime t;
  auto [n, err] = ReadFromHash(db_, std::string(kKey), "t", &t)(ctx_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format(), "2024-01-02T03:04:05.000000001-07:30");
}

// ---- Reads ----

TEST_F(FieldTest, MissingFieldLeavesTargetAndCountsTheCompanion) {
  // A missing field is not an error and leaves its target as it was, yet every target asked for is
  // counted: 1 for the value, or 2 with the companion pointer, whose OptTime keeps T(5).
  std::string target = "keep";
  auto [n, err] = ReadFromHash(db_, std::string(kKey), "Name", &target)(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(target, "keep");

  OptTime lmt = T(5);
  auto [n2, err2] = ReadFromHash(db_, std::string(kKey), "Name", &target, &lmt)(ctx_);
  EXPECT_FALSE(err2);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(target, "keep");
  EXPECT_EQ(lmt, T(5));
}

TEST_F(FieldTest, ReadsValueAndCompanion) {
  Put("Size", "42");
  Put("Size.lmt", T(77).Format());
  std::int64_t size = 0;
  OptTime lmt;
  auto [n, err] = ReadFromHash(db_, std::string(kKey), "Size", &size, &lmt)(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(size, 42);
  EXPECT_EQ(lmt, T(77));
}

// A companion that does not parse makes the read answer an error and count only the value, which
// is still stored into its target; the failure is logged once.
TEST_F(FieldTest, BadCompanionIsReportedButValueIsRead) {
  LogCapture logs;
  Put("Name", "n");
  Put("Name.lmt", "bad");
  std::string name;
  OptTime lmt;
  auto [n, err] = ReadFromHash(db_, std::string(kKey), "Name", &name, &lmt)(ctx_);
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(name, "n");
  EXPECT_FALSE(lmt);
  EXPECT_EQ(logs.Count("read key:res|k1, field:Name.lmt, parse it's last modify time failed:"), 1);
}

TEST_F(FieldTest, StoredValuesThatDoNotParseGiveTheirErrors) {
  struct Case {
    const char* stored;
    std::function<std::pair<std::int64_t, base::Error>(const DB&)> read;
    const char* error;
  };
  auto reader = [](auto* target) {
    return
        [target](const DB& db) { return ReadFromHash(db, "res|k1", "f", target)(base::Context()); };
  };
  TrashKind trash = TrashKind::kLive;
  ResourceKind kind{};
  std::int64_t i64 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  base::Time time;
  // Enumerations parse as int8 and other targets by their own width and sign. So 300 overflows
  // int8, 40000 overflows int16 and 4294967296 is one past the uint32 range, while a minus sign on
  // an unsigned target is a syntax error. Every failure answers count 0.
  const Case cases[] = {
      {"300", reader(&trash),
       "read key:res|k1, field:f parse to int8 failed:parsing \"300\": "
       "value out of range"},
      {"1x", reader(&kind),
       "read key:res|k1, field:f parse to int8 failed:parsing \"1x\": "
       "invalid syntax"},
      {"abc", reader(&i64),
       "read key:res|k1, field:f parse to int failed:parsing \"abc\": "
       "invalid syntax"},
      {"+-5", reader(&i64),
       "read key:res|k1, field:f parse to int failed:parsing \"+-5\": "
       "invalid syntax"},
      {"99999999999999999999", reader(&i64),
       "read key:res|k1, field:f parse to int failed:parsing \"99999999999999999999\": value "
       "out of range"},
      {"40000", reader(&i16),
       "read key:res|k1, field:f parse to int failed:parsing \"40000\": "
       "value out of range"},
      {"-5", reader(&u32),
       "read key:res|k1, field:f parse to uint failed:parsing \"-5\": "
       "invalid syntax"},
      {"4294967296", reader(&u32),
       "read key:res|k1, field:f parse to uint failed:parsing "
       "\"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Put("f", c.stored);
    auto [n, err] = c.read(db_);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err.Text(), c.error);
  }
  // The failed int8 parse of "300" left the enumeration as it was.
  EXPECT_EQ(trash, TrashKind::kLive);

  // A time that does not parse answers an error and count 0 and leaves the time zero; its failure
  // text is checked through the log.
  LogCapture logs;
  Put("f", "yesterday");
  auto [n, err] = reader(&time)(db_);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  EXPECT_TRUE(time.IsZero());
  EXPECT_EQ(logs.Count("read key:res|k1, field:f, parse time failed:"), 1);
}

// -1 fits in int8, so the read keeps it even though no named constant has that value.
TEST_F(FieldTest, MinusOneFitsAnEnumeration) {
  Put("Trash", "-1");
  TrashKind trash = TrashKind::kLive;
  auto [n, err] = ReadFromHash(db_, std::string(kKey), "Trash", &trash)(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(static_cast<int>(trash), -1);
}

// The null target is noticed when the reader runs, not when it is built, and it is thrown as
// std::logic_error instead of being answered as an error.
TEST_F(FieldTest, NullTargetIsAProgrammingError) {
  std::string* none = nullptr;
  auto reader = ReadFromHash(db_, std::string(kKey), "Name", none);
  try {
    reader(ctx_);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "field must be a pointer:<nil>");
  }
}

// The batch counts every named field, present or not (3 here with Desc missing), and a missing
// field keeps its target's text. A value that does not parse makes the whole batch answer 0 with
// that error.
TEST_F(FieldTest, BatchReadFillsPresentFieldsOnly) {
  Put("Name", "n");
  Put("Size", "12");
  std::string name, desc = "keep";
  std::int64_t size = 0;
  auto [n, err] =
      ReadFieldsFromHash(db_, std::string(kKey),
                         {Into("Name", &name), Into("Desc", &desc), Into("Size", &size)})(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(name, "n");
  EXPECT_EQ(desc, "keep");
  EXPECT_EQ(size, 12);

  Put("Size", "twelve");
  auto [n2, err2] = ReadFieldsFromHash(db_, std::string(kKey), {Into("Size", &size)})(ctx_);
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(err2.Text(),
            "read key:res|k1, field:Size parse to int failed:parsing \"twelve\": invalid syntax");
}

// ---- LMT helpers ----

TEST_F(FieldTest, LmtOnlyWriterAndReader) {
  // Writes only the companion of Name; with no time there is nothing to write and the answer is 0.
  auto [n, err] = WriteLmtOnlyToHash(db_, std::string(kKey), "Name", T(9))(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(WriteLmtOnlyToHash(db_, std::string(kKey), "Name", std::nullopt)(ctx_).first, 0);

  OptTime lmt;
  auto [rn, rerr] = ReadLmtOnlyFromHash(db_, std::string(kKey), "Name", &lmt)(ctx_);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(rn, 1);
  EXPECT_EQ(lmt, T(9));

  // A bad stored companion makes the LMT-only read fail with count 0 and keep the earlier T(9).
  Put("Name.lmt", "bad");
  auto [bn, berr] = ReadLmtOnlyFromHash(db_, std::string(kKey), "Name", &lmt)(ctx_);
  EXPECT_TRUE(berr);
  EXPECT_EQ(bn, 0);
  EXPECT_EQ(lmt, T(9));
}

// A companion moves only forward: an older or equal LMT, or a stored one
// that does not parse, leaves it as it is.
TEST_F(FieldTest, LmtOnlyWriterMovesTheCompanionOnlyForward) {
  // WriteLMT takes the context itself and acts at once instead of answering a writer.
  ASSERT_EQ(WriteLMT(ctx_, db_, kKey, "Name", T(9)).first, 1);
  struct Case {
    std::int64_t sec;
    std::int64_t written;
    std::string stored;
  } cases[] = {{8, 0, T(9).Format()}, {9, 0, T(9).Format()}, {10, 1, T(10).Format()}};
  for (const auto& c : cases) {
    auto [n, err] = WriteLmtOnlyToHash(db_, std::string(kKey), "Name", T(c.sec))(ctx_);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, c.written) << c.sec;
    EXPECT_EQ(db_.HGet(kKey, "Name.lmt").first, c.stored) << c.sec;
  }
  Put("Name.lmt", "bad");
  // A companion that does not parse refuses even T(20) and stays as stored.
  EXPECT_EQ(WriteLMT(ctx_, db_, kKey, "Name", T(20)).first, 0);
  EXPECT_EQ(db_.HGet(kKey, "Name.lmt").first, "bad");
}

// ---- Composition ----

TEST_F(FieldTest, ComposedWriterStopsAtFirstErrorKeepingEarlierWrites) {
  // The composer runs its writers in order and adds their counts. WriteToHash on a hash without a
  // companion gives 2, the empty LedisWriter is skipped, and failing's 1 is kept with its error,
  // so n is 3. third never runs, and the first write stays.
  bool third_ran = false;
  auto failing = [](const base::Context&) {
    return std::pair<std::int64_t, base::Error>(1, base::Error("boom"));
  };
  auto third = [&](const base::Context&) {
    third_ran = true;
    return std::pair<std::int64_t, base::Error>(1, {});
  };
  auto [n, err] = ComposeWriteToLedis({WriteToHash(db_, std::string(kKey), "Name", "n", T(3)),
                                       LedisWriter(), failing, third})(ctx_);
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(third_ran);
  EXPECT_EQ(HGet(kKey, "Name"), "n");

  // An empty list answers 0 and no error, as do EmptyWriter and EmptyReader.
  auto [en, eerr] = ComposeWriteToLedis({})(ctx_);
  EXPECT_EQ(en, 0);
  EXPECT_FALSE(eerr);
  EXPECT_EQ(EmptyWriter()(ctx_).first, 0);
  EXPECT_EQ(EmptyReader()(ctx_).first, 0);
}

TEST_F(FieldTest, ComposedReaderAddsCounts) {
  Put("Name", "n");
  std::string name, desc;
  OptTime lmt;
  // Counts add across readers: 2 for Name with its companion and 1 for the missing Desc.
  auto [n, err] = ComposeReadFromLedis({ReadFromHash(db_, std::string(kKey), "Name", &name, &lmt),
                                        ReadFromHash(db_, std::string(kKey), "Desc", &desc)})(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(name, "n");
}

// ---- Small queries ----

TEST_F(FieldTest, IsTrashReadsAnEightBitDecimal) {
  LogCapture logs;
  struct Case {
    const char* stored;  // nullptr: field missing
    TrashKind want;
  };
  // The field is read as an int8 decimal. A missing or empty field, a value that does not fit
  // (300) and one that does not parse (yes) all give kUnset, and exactly two failures for res|k1
  // are logged.
  const Case cases[] = {{nullptr, TrashKind::kUnset}, {"", TrashKind::kUnset},
                        {"1", TrashKind::kLive},      {"2", TrashKind::kTrashed},
                        {"300", TrashKind::kUnset},   {"yes", TrashKind::kUnset}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "missing");
    ASSERT_FALSE(db_.HDel(kKey, {"Trash"}).second);
    if (c.stored) Put("Trash", c.stored);
    EXPECT_EQ(IsTrash(db_, kKey, "Trash"), c.want);
  }
  EXPECT_EQ(IsTrash(db_, "res|missing", "Trash"), TrashKind::kUnset);
  EXPECT_EQ(logs.Count("IsTrash(res|k1, Trash) parse failed:"), 2);
}

TEST_F(FieldTest, IsExistInHashSeesHashesOnly) {
  // The key exists but holds a set, so IsExistInHash answers false with no error.
  ASSERT_FALSE(db_.SAdd("user|a@b.c", {"u1"}).second);
  auto [exists, err] = IsExistInHash(db_, "user|a@b.c");
  EXPECT_FALSE(err);
  EXPECT_FALSE(exists);
  Put("Name", "n");
  EXPECT_TRUE(IsExistInHash(db_, kKey).first);
}

}  // namespace
}  // namespace velmor::db
