// Tests of the smaller toolkit pieces: cache, retry, time text, safe paths.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/expiring_cache.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/retry.h"
#include "base/safe_path.h"
#include "base/test_util.h"
#include "base/text.h"
#include "base/time_text.h"

namespace velmor::base {
namespace {

// Drives expiry with a ManualClock and sweeps by hand; the test expects expired entries to stay
// counted until Sweep, and expects Sweep and Delete, but not replacement, to reach OnEvicted.
TEST(ExpiringCacheTest, EntriesExpireAndSweepEvicts) {
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<std::string, int> cache(30ms, Duration::zero(), clock);
  std::vector<std::string> evicted;
  cache.OnEvicted([&](const std::string& k, int&) { evicted.push_back(k); });
  cache.Set("short", 1);
  // Its own life of 10s outlasts the 30ms advance below, so "long" is still present after the
  // sweep.
  cache.Set("long", 2, 10s);
  EXPECT_EQ(cache.Get("short"), 1);
  clock->Advance(30ms);
  // Advancing by exactly the 30ms life already hides the entry, while Size still counts it until
  // the sweep.
  EXPECT_EQ(cache.Get("short"), std::nullopt);  // invisible at once
  EXPECT_EQ(cache.Size(), 1u);
  cache.Sweep();
  EXPECT_EQ(evicted, std::vector<std::string>{"short"});
  cache.Delete("long");
  EXPECT_EQ(evicted.back(), "long");
  cache.Set("x", 1);
  cache.Set("x", 2);  // replacement does not evict
  EXPECT_EQ(evicted.size(), 2u);
}

// The test expects a background sweeper that waits on the clock between sweeps; each Advance is
// gated on Waiting() so it lands while the sweeper waits.
TEST(ExpiringCacheTest, BackgroundSweeperRunsTheCallback) {
  std::atomic<int> evicted{0};
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<int, int> cache(1h, 10min, clock);
  cache.OnEvicted([&](const int&, int&) { evicted++; });
  cache.Set(1, 1);
  ASSERT_TRUE(testing::Eventually([&] { return clock->Waiting() == 1; }));
  clock->Advance(59min);  // one sweep, before the entry's life ends
  // Advance ends the wait at once; the sweeper waits again after sweeping.
  ASSERT_TRUE(testing::Eventually([&] { return clock->Waiting() == 1; }));
  EXPECT_EQ(evicted.load(), 0);
  // At 69 minutes the entry's 1h life has passed, so the next sweep evicts it.
  clock->Advance(10min);
  EXPECT_TRUE(testing::Eventually([&] { return evicted.load() == 1; }));
}

// Eight threads race for one key; the factory must run once and every thread must get the same
// pointer.
TEST(ExpiringCacheTest, GetOrCreateIsAtomicUnderContention) {
  ExpiringCache<int, std::shared_ptr<int>> cache(10s, Duration::zero());
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<int>> got(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      got[i] = cache.GetOrCreate(1, [&] {
        made++;
        return std::make_shared<int>(42);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

// Runs Retry on an auto-advancing ManualClock; the expected totals assume the clock starts at the
// zero TimePoint and moves only by Retry's waits.
TEST(RetryTest, StopsOnSuccessAndCountsAttempts) {
  struct Case {
    Backoff backoff;
    int succeed_on;  // 0: never
    int want_calls;
    bool want_ok;
    Duration want_waited;
  };
  // Waits fall between attempts only: 3 constant attempts wait 2 x 1s, and 5 attempts from 100ms
  // doubling wait 100+200+400+800 = 1500ms.
  const Case cases[] = {
      {Backoff::Constant(3, 1s), 1, 1, true, 0s},
      {Backoff::Constant(3, 1s), 3, 3, true, 2s},
      {Backoff::Constant(3, 1s), 0, 3, false, 2s},
      {Backoff::Exponential(5, 100ms), 0, 5, false, 1500ms},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    clock.SetAutoAdvance(true);
    int calls = 0;
    Error err = Retry(
        Context(), c.backoff,
        [&] {
          calls++;
          return calls == c.succeed_on ? Error() : Errorf("fail {}", calls);
        },
        clock);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(clock.Now() - TimePoint{}, c.want_waited);
    EXPECT_EQ(err.Ok(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(err.Text(), fmt::format("fail {}", calls));
    }
  }
}

TEST(RetryTest, ExponentialWaitsGrowAndStopAtTheCap) {
  auto b = Backoff::Exponential(6, 100ms, 2.0, 500ms);
  EXPECT_EQ(b.WaitAfter(1), 100ms);
  EXPECT_EQ(b.WaitAfter(2), 200ms);
  EXPECT_EQ(b.WaitAfter(3), 400ms);
  // Uncapped, the fourth wait would be 800ms; max holds it at 500ms.
  EXPECT_EQ(b.WaitAfter(4), 500ms);
}

// The context is cancelled before Retry starts, so the test expects the first 10s wait to be cut
// short and the context's error, not "no", to come back.
TEST(RetryTest, CancelledContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  int calls = 0;
  Error err = Retry(ctx, Backoff::Constant(5, 10s), [&] {
    calls++;
    return Error("no");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Text(), kContextCanceled);
}

TEST(TimeTextTest, FormatsAndParsesRoundTrip) {
  struct Case {
    Time t;
    const char* text;
  };
  // Each case must format to its text and parse back to the same instant and offset; the +08:00
  // case shows 22:13:20 UTC as local 06:13:20.
  const Case cases[] = {
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{0, 500000000, 0}, "1970-01-01T00:00:00.5Z"},
      {Time{1700000000, 123456789, 0}, "2023-11-14T22:13:20.123456789Z"},
      {Time{1700000000, 120, 3600 * 8}, "2023-11-15T06:13:20.00000012+08:00"},
      {Time{1700000000, 0, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20-05:30"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.text);
    auto [parsed, err] = Time::Parse(c.text);
    ASSERT_TRUE(err.Ok()) << c.text << ": " << err.Text();
    EXPECT_EQ(parsed, c.t);
    EXPECT_EQ(parsed.offset, c.t.offset);
    EXPECT_EQ(parsed.Format(), c.text);
  }
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(TimeTextTest, ParsesAnyFractionLengthAndComparesInstants) {
  // Thirteen fraction digits keep only the first nine.
  auto [a, e1] = Time::Parse("2023-11-14T22:13:20.1234567891234Z");
  ASSERT_TRUE(e1.Ok());
  EXPECT_EQ(a.nsec, 123456789);
  auto [b, e2] = Time::Parse("2023-11-15T06:13:20.123456789+08:00");
  ASSERT_TRUE(e2.Ok());
  EXPECT_EQ(a, b);  // same instant, other zone
  // Eight digits pad to 123456790, one nanosecond after a.
  auto [c, e3] = Time::Parse("2023-11-14T22:13:20.12345679Z");
  ASSERT_TRUE(e3.Ok());
  EXPECT_TRUE(c.After(a));
}

TEST(TimeTextTest, RejectsMalformedText) {
  // Covers a missing time, a space for T, month 13, February 30, hour 24, no zone, a dot without
  // digits, an offset without a colon, text after the zone and letters in the year.
  for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                          "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0800",
                          "2023-11-14T22:13:20Zjunk", "abcd-11-14T22:13:20Z"}) {
    auto [t, err] = Time::Parse(bad);
    EXPECT_FALSE(err.Ok()) << bad;
  }
}

// Round-trips the current time in the machine's local zone, whatever offset and fraction it
// carries.
TEST(TimeTextTest, NowCarriesTheLocalOffsetAndTrimsZeros) {
  Time now = Time::Now();
  auto [back, err] = Time::Parse(now.Format());
  ASSERT_TRUE(err.Ok());
  EXPECT_EQ(back, now);
}

TEST(TextTest, ResolvesDotsLikeAPathJoin) {
  struct Case {
    const char* path;
    std::vector<std::string_view> parts;
    bool escapes;
    bool has_dot_dot;
  };
  // Empty and "." elements vanish, a leading slash is just an empty element, and "..b" or "c.."
  // are ordinary names; for escaping cases the parts are not compared.
  const Case cases[] = {
      {"a/b/c", {"a", "b", "c"}, false, false},
      {"/a//./b/", {"a", "b"}, false, false},
      {"a/../b", {"b"}, false, true},
      {"a\\..\\..\\b", {}, true, true},
      {"..", {}, true, true},
      {"a/..b/c..", {"a", "..b", "c.."}, false, false},
      {"", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResolvedPath r = ResolveDots(c.path);
    EXPECT_EQ(r.escapes, c.escapes);
    if (!c.escapes) EXPECT_EQ(r.parts, c.parts);
    EXPECT_EQ(HasDotDotElement(c.path), c.has_dot_dot);
  }
}

TEST(TextTest, CaseAndBlanks) {
  // The non-ASCII bytes after the space must come back unchanged.
  EXPECT_EQ(AsciiLower("LocalHost:8080 \xC3\x84"), "localhost:8080 \xC3\x84");
  EXPECT_TRUE(EqualFold("Chunked", "cHUNKED"));
  EXPECT_FALSE(EqualFold("chunked", "chunke"));
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimSpace("  "), "");
}

TEST(TextTest, SplitKeepsEveryPiece) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,b", ','), (Pieces{"a", "b"}));
  // A trailing separator yields a last empty piece, and a doubled one yields an empty piece
  // between.
  EXPECT_EQ(Split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (Pieces{""}));
  EXPECT_EQ(Split("1.2.3", '.'), (Pieces{"1", "2", "3"}));
}

TEST(HexTest, DecodesOnlyWholeBytesOfHexDigits) {
  EXPECT_EQ(HexLower(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(HexDecode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  // Refused inputs: an odd digit count, a non-hex digit, and a leading space.
  for (std::string_view bad : {"0", "0g", "zz", " 00"}) EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
}

TEST(SafeJoinTest, KeepsNamesInsideTheBase) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  // Both separators work and dots resolve before joining; absolute forms, climbs above /base, and
  // names that resolve to nothing are refused.
  const Case cases[] = {
      {"a.txt", "/base/a.txt"},
      {"dir/sub/a", "/base/dir/sub/a"},
      {"dir\\a", "/base/dir/a"},
      {"./a/../b", "/base/b"},
      {"..", nullptr},
      {"../etc/passwd", nullptr},
      {"a/../../x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\x", nullptr},
      {"C:/x", nullptr},
      {"", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    auto [path, err] = SafeJoin("/base", c.name);
    if (c.want) {
      EXPECT_TRUE(err.Ok()) << c.name << ": " << err.Text();
      EXPECT_EQ(path, c.want);
    } else {
      EXPECT_FALSE(err.Ok()) << c.name << " gave " << path;
    }
  }
  // A name with an embedded NUL byte, built with an explicit length of 3, must be refused.
  auto [p, err] = SafeJoin("/base", std::string_view("a\0b", 3));
  EXPECT_FALSE(err.Ok());
}

// Fields() returns the name and value pairs whose printing FormatTest checks.
struct Inner {
  int n = 1;
  auto Fields() const { return std::make_tuple(Field("N", n)); }
};
struct Rec {
  std::string name = "x";
  std::vector<int> list{1, 2};
  Inner inner;
  Error err;
  auto Fields() const {
    return std::make_tuple(Field("Name", name), Field("List", list), Field("Inner", inner),
                           Field("Err", err));
  }
};

TEST(FormatTest, RecordsPrintInBothForms) {
  Rec r;
  // The short form is expected to print values only, nested records in braces and a default Error
  // as <nil>; the long form adds each field's name.
  EXPECT_EQ(V(r), "{x [1 2] {1} <nil>}");
  EXPECT_EQ(PlusV(r), "{Name:x List:[1 2] Inner:{N:1} Err:<nil>}");
  EXPECT_EQ(fmt::format("{:+}", r), PlusV(r));
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(fmt::format("{}", Error("e")), "e");
}

}  // namespace
}  // namespace velmor::base
