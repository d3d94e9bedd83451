/*
 * Table-driven tests of FromValue's lenient conversions and of the wire forms ToValue produces.
 * Each Row pairs a named input Value with the expected output and error text. Check runs FromValue
 * into a value-initialized T, compares the error text, and compares the output only when no error
 * is expected. Records are tested both ways: QuickEntry describes itself with kHproseClass and
 * HproseMembers, and Point does so through a RecordTraits specialization.
 */
#include "hprose/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hprose/test_util.h"

namespace velmor::hprose {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The defaulted operator== lets Check compare whole records. The member order in HproseMembers
// fixes both the order of the class's member names and the order of the object's values on the
// wire.
struct QuickEntry {
  std::string full_name;
  std::string full_key;
  bool operator==(const QuickEntry&) const = default;

  static constexpr std::string_view kHproseClass = "QuickEntry";
  static auto HproseMembers() {
    return std::make_tuple(Member("fullName", &QuickEntry::full_name),
                           Member("fullKey", &QuickEntry::full_key));
  }
};

// A record defined elsewhere, described from outside.
struct Point {
  // y is optional, so an empty one serializes as null ("n" in the expected bytes). entries nests
  // QuickEntry records, so one Point carries a second class.
  int x = 0;
  std::optional<int> y;
  std::vector<QuickEntry> entries;
};

// ToValue writes the underlying number, so kFile becomes "1". FromValue reads through int64 and
// then casts, so 2 becomes kDir.
enum class Kind : std::int8_t { kFile = 1, kDir = 2 };

}  // namespace

// The specialization must live in velmor::hprose itself, where RecordTraits is declared, which is
// why the anonymous namespace is closed around it.
template <>
struct RecordTraits<Point> {
  static constexpr std::string_view kClass = "Point";
  static auto Members() {
    return std::make_tuple(Member("x", &Point::x), Member("y", &Point::y),
                           Member("entries", &Point::entries));
  }
};

namespace {

// want is compared only when error is empty, so rows that expect an error may hold any value
// there.
template <typename T>
struct Row {
  std::string name;
  Value in;
  T want;
  std::string error;  // empty when the conversion succeeds
};

template <typename T>
void Check(const std::vector<Row<T>>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The output is compared only on success, because FromValue leaves it unspecified after an
    // error.
    T out{};
    base::Error err = FromValue(row.in, out);
    EXPECT_EQ(err.Text(), row.error);
    if (row.error.empty()) {
      EXPECT_EQ(out, row.want);
    }
  }
}

// Doubles print in shortest form, switching to exponents at 1e21 and 1e-7. NaN and the infinities
// print as NaN, +Inf and -Inf. Times print as UTC text, and lists or maps are rejected.
TEST(ConvertTest, StringsTakeEveryScalarsText) {
  Check<std::string>({
      {"string", "ab", "ab", ""},
      {"null", nullptr, "", ""},
      {"int", 42, "42", ""},
      {"whole_double_from_js", 1700000000000.0, "1700000000000", ""},
      {"fraction", 1.5, "1.5", ""},
      {"big_double", 1e21, "1e+21", ""},
      {"small_double", 1e-7, "1e-7", ""},
      {"nan", std::nan(""), "NaN", ""},
      {"inf", kInf, "+Inf", ""},
      {"neg_inf", -kInf, "-Inf", ""},
      {"true", true, "true", ""},
      {"big_int", BigInt{"18446744073709551615"}, "18446744073709551615", ""},
      {"bytes", Bytes{"raw"}, "raw", ""},
      {"guid", Guid{"AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"}, "AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6",
       ""},
      {"time", DateTime{2024, 1, 2, 3, 4, 5, 0, true}, "2024-01-02T03:04:05Z", ""},
      {"map", Value::NewMap(), "", "can't convert map to string"},
      {"list", Value::NewList(), "", "can't convert slice to string"},
  });
}

// Doubles truncate toward zero, so -2.7 becomes -2. NaN, infinities and 1e300 fail. A DateTime
// gives Unix nanoseconds: 1 s plus 5 ns is 1'000'000'005.
TEST(ConvertTest, IntegersTakeWholeDoublesAndNumericText) {
  Check<std::int64_t>({
      {"int", 7, 7, ""},
      {"double_truncates", -2.7, -2, ""},
      {"large_double", 1700000000000.0, 1700000000000, ""},
      {"null", nullptr, 0, ""},
      {"empty", "", 0, ""},
      {"false", false, 0, ""},
      {"true", true, 1, ""},
      {"text", "-42", -42, ""},
      {"text_plus", "+42", 42, ""},
      {"bad_text", "4x", 0, "can't convert string \"4x\" to int"},
      {"nan", std::nan(""), 0, "can't convert float64 to int"},
      {"inf", kInf, 0, "can't convert float64 to int"},
      {"huge_double", 1e300, 0, "can't convert float64 to int"},
      {"map", Value::NewMap(), 0, "can't convert map to int"},
      {"bytes", Bytes{"1"}, 0, "can't convert []byte to int"},
      {"time_is_unix_nanos", DateTime{1970, 1, 1, 0, 0, 1, 5, true}, 1'000'000'005, ""},
  });
  // A BigInt fills uint64 up to 2^64−1; one more fails with a range error rather than wrapping.
  Check<std::uint64_t>({
      {"uint64_max", BigInt{"18446744073709551615"}, std::numeric_limits<std::uint64_t>::max(), ""},
      {"beyond_uint64", BigInt{"18446744073709551616"}, 0,
       "integer 18446744073709551616 out of range"},
  });
  Check<Kind>({{"enum", 2, Kind::kDir, ""}});
}

// Any non-zero number, NaN included, is true. Only the usual texts are accepted: "True", "1" and
// "f" pass, while "yes" fails.
TEST(ConvertTest, BoolsTakeNumbersAndTheUsualTexts) {
  Check<bool>({
      {"true", true, true, ""},
      {"null", nullptr, false, ""},
      {"empty", "", false, ""},
      {"zero", 0, false, ""},
      {"digit", 5, true, ""},
      {"nan", std::nan(""), true, ""},
      {"text_true", "True", true, ""},
      {"text_one", "1", true, ""},
      {"text_f", "f", false, ""},
      {"text_other", "yes", false, "can't convert string \"yes\" to bool"},
      {"list", Value::NewList(), false, "can't convert slice to bool"},
  });
}

TEST(ConvertTest, DoublesTakeNumbersAndNumericText) {
  Check<double>({
      {"int", 3, 3.0, ""},
      {"double", 2.5, 2.5, ""},
      {"text", "2.5", 2.5, ""},
      {"null", nullptr, 0.0, ""},
      {"bad_text", "x", 0.0, "can't convert string \"x\" to float64"},
  });
}

// Each list element converts on its own, so 1 becomes "1", and one bad element fails the whole
// vector. Null and the empty string give empty containers. An object reads as a map by pairing
// class member names with values, so class C with member "a" and value 3 gives {a: 3}.
TEST(ConvertTest, ContainersAndOptionals) {
  using Strings = std::vector<std::string>;
  Check<Strings>({
      {"list", Value::NewList({"a", 1}), Strings{"a", "1"}, ""},
      {"null", nullptr, Strings{}, ""},
      {"empty", "", Strings{}, ""},
      {"int", 5, Strings{}, "can't convert int64 to slice"},
      {"bad_element", Value::NewList({Value::NewMap()}), Strings{}, "can't convert map to string"},
  });
  using Counts = std::map<std::string, int>;
  Check<Counts>({
      {"map", Value::NewMap({{"a", 1}, {"b", "2"}}), Counts{{"a", 1}, {"b", 2}}, ""},
      {"object", Value::NewObject(std::make_shared<ClassInfo>(ClassInfo{"C", {"a"}}), {3}),
       Counts{{"a", 3}}, ""},
      {"null", nullptr, Counts{}, ""},
      {"list", Value::NewList(), Counts{}, "can't convert slice to map"},
  });
  Check<std::optional<int>>({
      {"null", nullptr, std::nullopt, ""},
      {"value", 5, 5, ""},
  });
}

TEST(ConvertTest, RecordsBecomeObjectsOfTheirClass) {
  Point p{1, std::nullopt, {{"/", "k1"}, {"/Docs", "k1/k2"}}};
  // The Point class (c5, three names) comes before object o0. The empty y is written as n and
  // entries as a two-item list. QuickEntry's class is defined inline, just before its first object
  // o1, and "/" is written as the one-character form u/.
  EXPECT_EQ(Serialize(ToValue(p)),
            "c5\"Point\"3{s1\"x\"s1\"y\"s7\"entries\"}o0{1na2{c10\"QuickEntry\"2{s8\"fullName\""
            "s7\"fullKey\"}o1{u/s2\"k1\"}o1{s5\"/Docs\"s5\"k1/k2\"}}}");
}

TEST(ConvertTest, RecordsReadFromObjectsAndMaps) {
  QuickEntry want{"/Docs", "k"};
  // Member names match regardless of ASCII case ("FullName", "FULLKEY"), and map keys may come in
  // any order. A missing member keeps its default, while a member of the wrong type fails with
  // that member's own error.
  Check<QuickEntry>({
      {"object", Value::NewObject(detail::ClassOf<QuickEntry>(), {"/Docs", "k"}), want, ""},
      {"object_other_case",
       Value::NewObject(std::make_shared<ClassInfo>(ClassInfo{"X", {"FullName", "FULLKEY"}}),
                        {"/Docs", "k"}),
       want, ""},
      {"map", Value::NewMap({{"fullKey", "k"}, {"fullName", "/Docs"}}), want, ""},
      {"map_missing_member", Value::NewMap({{"fullName", "/Docs"}}), QuickEntry{"/Docs", ""}, ""},
      {"null", nullptr, QuickEntry{}, ""},
      {"int", 5, QuickEntry{}, "can't convert int64 to QuickEntry"},
      {"bad_member", Value::NewMap({{"fullName", Value::NewList()}}), QuickEntry{},
       "can't convert slice to string"},
  });
}

TEST(ConvertTest, ToValueCoversTheResultTypes) {
  using std::chrono::system_clock;
  // Tuples and pairs become lists, and an empty optional or shared_ptr becomes n. int8 -3 takes
  // the i…; form, while 2^40 needs the l…; form. One day (86400 s) after the epoch is written as
  // the UTC date D19700102Z.
  EXPECT_EQ(Serialize(ToValue(std::make_tuple(false, std::string()))), "a2{fe}");
  EXPECT_EQ(Serialize(ToValue(std::make_pair(1, "ab"))), "a2{1s2\"ab\"}");
  EXPECT_EQ(Serialize(ToValue(std::optional<int>())), "n");
  EXPECT_EQ(Serialize(ToValue(std::shared_ptr<QuickEntry>())), "n");
  EXPECT_EQ(Serialize(ToValue(std::vector<std::string>())), "a{}");
  EXPECT_EQ(Serialize(ToValue(std::map<std::string, int>{{"a", 1}})), "m1{ua1}");
  EXPECT_EQ(Serialize(ToValue(Kind::kFile)), "1");
  EXPECT_EQ(Serialize(ToValue(std::int8_t{-3})), "i-3;");
  EXPECT_EQ(Serialize(ToValue(std::int64_t{1} << 40)), "l1099511627776;");
  EXPECT_EQ(Serialize(ToValue(system_clock::time_point(std::chrono::seconds(86400)))),
            "D19700102Z");
}

}  // namespace
}  // namespace velmor::hprose
