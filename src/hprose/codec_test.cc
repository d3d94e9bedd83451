/*
 * Checks the hprose reader and writer against a table of reference encodings. Each Case pairs a
 * Value with its exact bytes, a reference mode for writing and a direction. Rows marked kBoth are
 * written and compared byte for byte. Every row is read back and compared with its value, and
 * every proper prefix of every row must fail with kUnexpectedEof. The remaining tests cover
 * reference scopes and Reset, class definitions, ReadRaw slot numbering, UTF-8 repair, values the
 * writer refuses, and DateTime conversion to and from time points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hprose/reader.h"
#include "hprose/test_util.h"
#include "hprose/writer.h"

namespace velmor::hprose {
namespace {

using namespace std::string_literals;

// The last argument chooses UTC, written with a trailing Z, or local time, written with a trailing
// semicolon.
DateTime Time(int y, int mo, int d, int h, int mi, int s, int ns, bool utc) {
  return DateTime{y, mo, d, h, mi, s, ns, utc};
}

// The class is shared and const, so several objects can point at one ClassInfo, as tommy and the
// Jerry object do in the objects row.
std::shared_ptr<const ClassInfo> Class(std::string name, std::vector<std::string> members) {
  return std::make_shared<const ClassInfo>(ClassInfo{std::move(name), std::move(members)});
}

enum class Dir { kBoth, kReadOnly };

// bytes is compared exactly, including embedded zero bytes built with the s literal. mode matters
// only when writing. dir kReadOnly marks forms the reader must accept but this writer never
// produces.
struct Case {
  std::string name;
  Value value;
  std::string bytes;
  RefMode mode = RefMode::kIdentity;
  Dir dir = Dir::kBoth;
};

// Names the row in gtest output instead of dumping its value and bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Encodings produced or accepted by the Go server and the JS clients.
std::vector<Case> Cases() {
  const double inf = std::numeric_limits<double>::infinity();
  // tommy and same_list are each placed twice in one row, so the writer sees the same container
  // identity and emits a reference the second time.
  auto p = Class("P", {"name", "age"});
  auto tommy = Value::NewObject(p, {"Tommy", 24});
  auto same_list = Value::NewList({1, 2});
  // Reference numbers count from 0 in writing order within one value. In js_list_refs the list is
  // 0 and "ab" is 1, so the second "ab" becomes r1; while single-unit u strings such as c are
  // repeated. In same_object_twice the list is 0, the member names are 1 and 2, and the first
  // object is 3, hence r3;. The emoji needs two UTF-16 units, so it is written with s2 rather than
  // u.
  return {
      // Integers: bare digits, i within 32 bits, l beyond.
      {"zero", 0, "0"},
      {"seven", 7, "7"},
      {"nine", 9, "9"},
      {"ten", 10, "i10;"},
      {"minus_seven", -7, "i-7;"},
      {"minus_one", -1, "i-1;"},
      {"uint8_200", std::uint8_t{200}, "i200;"},
      {"int32_max", 2147483647, "i2147483647;"},
      {"int32_min", std::int64_t{-2147483648LL}, "i-2147483648;"},
      {"int64_2p31", std::int64_t{2147483648LL}, "l2147483648;"},
      {"int64_min", std::numeric_limits<std::int64_t>::min(), "l-9223372036854775808;"},
      {"uint64_max", std::numeric_limits<std::uint64_t>::max(), "l18446744073709551615;"},
      {"int_plus_sign", 5, "i+5;", RefMode::kIdentity, Dir::kReadOnly},
      {"int_empty_text", 0, "i;", RefMode::kIdentity, Dir::kReadOnly},
      {"long_small", 123, "l123;", RefMode::kIdentity, Dir::kReadOnly},
      {"long_above_2p53", std::int64_t{9007199254740993LL}, "l9007199254740993;"},
      // Doubles in Go's shortest form, and the JS forms a reader must take.
      {"double_3", 3.0, "d3;"},
      {"double_0_1", 0.1, "d0.1;"},
      {"double_1_5", 1.5, "d1.5;"},
      {"double_1e21", 1e21, "d1e+21;"},
      {"double_1e_minus_7", 1e-7, "d1e-07;"},
      {"double_123456789_123", 123456789.123, "d1.23456789123e+08;"},
      {"double_2p53", 9007199254740992.0, "d9.007199254740992e+15;"},
      {"double_neg_zero", -0.0, "d-0;"},
      {"double_js_1e_minus_7", 1e-7, "d1e-7;", RefMode::kIdentity, Dir::kReadOnly},
      {"double_js_whole", 1700000000000.0, "d1700000000000;", RefMode::kIdentity, Dir::kReadOnly},
      {"double_plus", 1.5, "d+1.5;", RefMode::kIdentity, Dir::kReadOnly},
      {"nan", std::nan(""), "N"},
      {"inf", inf, "I+"},
      {"neg_inf", -inf, "I-"},
      {"true", true, "t"},
      {"false", false, "f"},
      {"null", nullptr, "n"},
      // Strings: e, u for one UTF-16 unit, s with the length in UTF-16 units.
      {"empty", "", "e"},
      {"empty_s", "", "s\"\"", RefMode::kIdentity, Dir::kReadOnly},
      {"one_ascii", "x", "ux"},
      {"one_slash", "/", "u/"},
      {"one_two_byte", "\xC3\xA9", "u\xC3\xA9"},
      {"one_three_byte", "\xE4\xB8\xAD", "u\xE4\xB8\xAD"},
      {"ab", "ab", "s2\"ab\""},
      {"quote_inside", "a\"b", "s3\"a\"b\""},
      {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "s3\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\""},
      {"emoji", "\xF0\x9F\x98\x80", "s2\"\xF0\x9F\x98\x80\""},
      {"emoji_inside",
       "a\xF0\x9F\x98\x80"
       "b",
       "s4\"a\xF0\x9F\x98\x80"
       "b\""},
      {"cjk_emoji", "\xE5\xBC\xA0\xE4\xB8\x89\xF0\x9F\x98\x80",
       "s4\"\xE5\xBC\xA0\xE4\xB8\x89\xF0\x9F\x98\x80\""},
      // Bytes and GUIDs.
      {"bytes", Bytes{"\x00\x01\xFF"s}, "b3\"\x00\x01\xFF\""s},
      {"bytes_empty", Bytes{}, "b\"\""},
      {"guid", Guid{"AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6"},
       "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}"},
      // Dates: date only at midnight, time only on 1970-01-01, fractions 3/6/9.
      {"date_only_utc", Time(2024, 1, 2, 0, 0, 0, 0, true), "D20240102Z"},
      {"date_only_local", Time(2024, 1, 2, 0, 0, 0, 0, false), "D20240102;"},
      {"time_only", Time(1970, 1, 1, 3, 4, 5, 0, true), "T030405Z"},
      {"millis", Time(2024, 1, 2, 3, 4, 5, 120'000'000, true), "D20240102T030405.120Z"},
      {"micros", Time(2024, 1, 2, 3, 4, 5, 6'000, true), "D20240102T030405.000006Z"},
      {"nanos_local", Time(2024, 1, 2, 3, 4, 5, 7, false), "D20240102T030405.000000007;"},
      {"local_millis", Time(2024, 1, 2, 11, 4, 5, 123'000'000, false), "D20240102T110405.123;"},
      {"no_fraction", Time(2024, 3, 15, 10, 11, 12, 0, true), "D20240315T101112Z"},
      {"go_zero_time", Time(1, 1, 1, 0, 0, 0, 0, true), "D00010101Z"},
      {"explicit_midnight", Time(2024, 1, 2, 0, 0, 0, 0, true), "D20240102T000000Z",
       RefMode::kIdentity, Dir::kReadOnly},
      {"js_micro_digits", Time(2024, 1, 2, 3, 4, 5, 123'456'000, true), "D20240102T030405.123456Z",
       RefMode::kIdentity, Dir::kReadOnly},
      // Lists and maps.
      {"list_mixed", Value::NewList({1, "ab", nullptr, true}), "a4{1s2\"ab\"nt}"},
      {"list_empty", Value::NewList(), "a{}"},
      {"list_empty_zero_count", Value::NewList(), "a0{}", RefMode::kIdentity, Dir::kReadOnly},
      {"map_string_int", Value::NewMap({{"a", 1}}), "m1{ua1}"},
      {"map_empty", Value::NewMap(), "m{}"},
      {"map_mixed_keys", Value::NewMap({{1, "x"}, {"k", Value::NewList({1})}}), "m2{1uxuka1{1}}"},
      // References: the Go server repeats plain strings; the JS clients refer to them.
      {"strings_repeated_go", Value::NewList({"same", "same"}), "a2{s4\"same\"s4\"same\"}"},
      {"strings_repeated_js", Value::NewList({"same", "same"}), "a2{s4\"same\"r1;}",
       RefMode::kValue},
      {"js_list_refs", Value::NewList({1, "ab", "ab", "c", "c"}), "a5{1s2\"ab\"r1;ucuc}",
       RefMode::kValue},
      {"js_same_date",
       Value::NewList({Time(2024, 1, 2, 11, 4, 5, 6'000'000, false),
                       Time(2024, 1, 2, 11, 4, 5, 6'000'000, false)}),
       "a2{D20240102T110405.006;r1;}", RefMode::kValue},
      {"same_list_twice", Value::NewList({same_list, same_list}), "a2{a2{12}r1;}"},
      {"js_map_key_refs",
       Value::NewList({Value::NewMap({{"name", "Tommy"}, {"age", 24}}),
                       Value::NewMap({{"name", "Jerry"}, {"age", 18}})}),
       "a2{m2{s4\"name\"s5\"Tommy\"s3\"age\"i24;}m2{r2;s5\"Jerry\"r4;i18;}}", RefMode::kValue},
      // Classes and objects.
      {"objects", Value::NewList({tommy, Value::NewObject(p, {"Jerry", 19})}),
       "a2{c1\"P\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}o0{s5\"Jerry\"i19;}}"},
      {"same_object_twice", Value::NewList({tommy, tommy}),
       "a2{c1\"P\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}r3;}"},
      {"anonymous_class", Value::NewObject(Class("", {}), {}), "c0\"\"{}o0{}"},
      {"js_object_key_ref",
       Value::NewList({Value::NewObject(Class("User", {"key", "name"}), {"k1", "n"}),
                       Value::NewObject(Class("User", {"key", "name"}), {"k1", "n"})}),
       "a2{c4\"User\"2{s3\"key\"s4\"name\"}o0{s2\"k1\"un}o0{r4;un}}", RefMode::kValue},
      {"js_echo_args",
       Value::NewList({"ab", "ab", "x", 2147483648.0, 1.5, Time(2024, 1, 2, 3, 4, 5, 0, false),
                       Value::NewList({1, 2}), Value::NewMap({{"a", 1}}), nullptr, true}),
       "a10{s2\"ab\"r1;uxd2147483648;d1.5;D20240102T030405;a2{12}m1{ua1}nt}", RefMode::kIdentity,
       Dir::kReadOnly},
  };
}

// The rows whose bytes are also this writer's output.
std::vector<Case> WrittenCases() {
  // Keeps only kBoth rows; kReadOnly rows hold forms such as i+5; or d1e-7; on which only the
  // reader is tested.
  std::vector<Case> out;
  for (auto& c : Cases()) {
    if (c.dir == Dir::kBoth) out.push_back(std::move(c));
  }
  return out;
}

class CodecTest : public ::testing::TestWithParam<Case> {};
class CodecWriteTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodecWriteTest, WritesTheReferenceBytes) {
  const Case& c = GetParam();
  // A fresh Writer in the row's mode starts references from 0. With kIdentity the two equal
  // strings in strings_repeated_go are written twice, while with kValue strings_repeated_js refers
  // to the first with r1;.
  Writer w(c.mode);
  w.Write(c.value);
  ASSERT_FALSE(w.error()) << w.error().Text();
  EXPECT_EQ(w.data(), c.bytes);
}

TEST_P(CodecTest, ReadsTheReferenceBytes) {
  const Case& c = GetParam();
  // Each row is decoded on its own, so its reference numbers resolve only within that row.
  auto [value, err] = Unserialize(c.bytes);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(value, c.value);
}

TEST_P(CodecTest, EveryProperPrefixIsTruncated) {
  const Case& c = GetParam();
  // n starts at 1 and stops before the full length. For "i10;" the prefixes "i", "i1" and "i10"
  // must each report kUnexpectedEof, never a value or another error.
  for (std::size_t n = 1; n < c.bytes.size(); ++n) {
    auto [value, err] = Unserialize(c.bytes.substr(0, n));
    EXPECT_EQ(err.Text(), kUnexpectedEof) << "prefix of " << n << " bytes";
  }
}

// Each instance is named after its row, so a failure shows, for example,
// Reference/CodecTest.ReadsTheReferenceBytes/emoji.
INSTANTIATE_TEST_SUITE_P(Reference, CodecTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Reference, CodecWriteTest, ::testing::ValuesIn(WrittenCases()),
                         [](const auto& info) { return info.param.name; });

TEST(CodecTest, ReferencesShareTheContainer) {
  // Slots are the list 0, the member name "x" 1 and the first object 2, so r2; inside the second
  // object points at the first object.
  auto [value, err] = Unserialize("a2{c1\"P\"1{s1\"x\"}o0{5}o0{r2;}}");
  ASSERT_FALSE(err) << err.Text();
  const auto& items = *value.AsList();
  const Object& second = *items[1].AsObject();
  EXPECT_EQ(second.cls->name, "P");
  // Compares identity, not just equality: the reference must yield the very object read first.
  EXPECT_EQ(second.values[0].Identity(), items[0].Identity());
}

TEST(CodecTest, ScopesResetOnRequest) {
  // Two values in one stream share a scope until Reset.
  Reader reader("s2\"ab\"r0;s2\"cd\"r0;");
  EXPECT_EQ(reader.Read().first, Value("ab"));
  EXPECT_EQ(reader.Read().first, Value("ab"));
  reader.Reset();
  EXPECT_EQ(reader.Read().first, Value("cd"));
  EXPECT_EQ(reader.Read().first, Value("cd"));

  Writer w;
  auto list = Value::NewList({1});
  // The writer's scope lasts across Write calls, so the second write of the same list is r0;.
  // After Reset the list is written in full again.
  w.Write(list);
  w.Write(list);
  w.Reset();
  w.Write(list);
  EXPECT_EQ(w.data(), "a1{1}r0;a1{1}");
}

TEST(CodecTest, ContainersFreedMeanwhileAreNotMistakenForRepeats) {
  // A freed list's address may be reused by the next one; it is still a new list.
  Writer w;
  // Each temporary list is freed before the next is built, so its address may be handed out again.
  // None of them may be written as a reference.
  for (int i = 0; i < 100; ++i) w.Write(Value::NewList({i % 10}));
  EXPECT_EQ(w.data().find('r'), std::string::npos);
}

TEST(CodecTest, ClassesAreDefinedOncePerScope) {
  auto cls = Class("Q", {"v"});
  Writer w;
  w.Write(Value::NewObject(cls, {1}));
  w.Write(Value::NewObject(cls, {2}));
  w.Reset();
  w.Write(Value::NewObject(cls, {3}));
  // The class definition precedes only the first object of each scope. The second object reuses
  // class index 0 without redefining it, and after Reset the definition appears again.
  EXPECT_EQ(w.data(), "c1\"Q\"1{s1\"v\"}o0{1}o0{2}c1\"Q\"1{s1\"v\"}o0{3}");
}

TEST(CodecTest, ReadRawAnswersTheBytesOfOneValueAndKeepsSlots) {
  // ReadRaw leaves the list undecoded but still numbers its slots. "ab" is 0 and the list is 1, so
  // the trailing r1; reads back the whole list, with its r0; resolved to "ab".
  Reader reader("s2\"ab\"a2{r0;m{}}r1;");
  ASSERT_FALSE(reader.Read().second);
  auto [raw, err] = reader.ReadRaw();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(raw, "a2{r0;m{}}");
  auto [list, list_err] = reader.Read();  // r1 is the list read raw above
  ASSERT_FALSE(list_err) << list_err.Text();
  EXPECT_EQ(list, Value::NewList({"ab", Value::NewMap()}));
  EXPECT_TRUE(reader.AtEnd());
}

TEST(CodecTest, WriterRepairsInvalidUtf8) {
  // The stray 0xFF byte becomes U+FFFD (EF BF BD), and the length 3 counts the UTF-16 units of the
  // repaired text.
  EXPECT_EQ(Serialize(Value("a\xFF"
                            "b")),
            "s3\"a\xEF\xBF\xBD"
            "b\"");
  // A truncated two-byte sequence repairs to one U+FFFD, a single UTF-16 unit, so it is written
  // with u.
  EXPECT_EQ(Serialize(Value("\xC3")), "u\xEF\xBF\xBD");
}

TEST(CodecTest, WriterRefusesWhatHasNoWireForm) {
  Writer w;
  // The date field holds four year digits, so a five-digit year sets the writer's error instead of
  // producing bytes.
  w.Write(Value(Time(12345, 1, 1, 0, 0, 0, 0, true)));
  EXPECT_TRUE(w.error());

  // A list that contains itself has no end without references.
  auto cyclic = Value::NewList();
  cyclic.MutableList()->push_back(cyclic);
  // With references, the second visit of the list is written as r0;, which ends the output.
  EXPECT_EQ(Serialize(cyclic), "a1{r0;}");
  Writer simple(RefMode::kNone);
  simple.Write(cyclic);
  // Without references, each visit of the list recurses until the writer stops at its nesting
  // limit with this text.
  EXPECT_EQ(simple.error().Text(), "nesting deeper than 512 levels");
  cyclic.MutableList()->clear();  // break the cycle so the list is freed
}

TEST(CodecTest, DateTimeConvertsToAndFromTimePoints) {
  using namespace std::chrono;
  // The 6 ms become 6'000'000 ns in the DateTime; converting back must give the same time point,
  // and ToString shows three fraction digits.
  auto tp = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(6);
  DateTime t = DateTime::FromTimePoint(tp, true);
  EXPECT_EQ(t, Time(2024, 1, 2, 3, 4, 5, 6'000'000, true));
  EXPECT_EQ(t.ToTimePoint(), tp);
  EXPECT_EQ(t.ToString(), "2024-01-02T03:04:05.006Z");

  // With utc false only the flag changes; the time point still round-trips unchanged.
  DateTime local = DateTime::FromTimePoint(tp, false);
  EXPECT_FALSE(local.utc);
  EXPECT_EQ(local.ToTimePoint(), tp);
}

}  // namespace
}  // namespace velmor::hprose
