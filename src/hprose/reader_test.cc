/*
 * Checks that the Reader turns every kind of malformed input into an error value with an exact
 * text, bounds nesting depth and reserved memory, refuses references in simple mode, keeps an
 * error once it has one, and survives random and mutated bytes. A table of bad inputs drives one
 * parameterized test through Unserialize. The other tests build a Reader directly so they can
 * reach reserved(), simple mode and repeated Read calls.
 */
#include "hprose/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hprose/test_util.h"

namespace velmor::hprose {
namespace {

using namespace std::string_literals;

// One malformed case: `name` becomes the test's name, `bytes` goes to Unserialize, and `error`
// must equal the error's Text() exactly.
struct BadInput {
  std::string name;
  std::string bytes;
  std::string error;
};

// googletest prints a parameter with this on failure; printing only the name keeps raw control and
// high bytes out of the log.
void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

std::vector<BadInput> BadInputs() {
  // A count that overflows answers "count too large", while a count that merely exceeds the bytes
  // left answers "unexpected EOF" once they run out; in "ref_cycle" the list takes slot 0 and is
  // still open when `r0;` names it.
  return {
      {"empty", "", "EOF"},
      {"unknown_tag", "x", "Unexpected serialize tag 'x' in stream"},
      {"control_byte_tag", "\x01", "Unexpected serialize tag '\\x01' in stream"},
      {"int_unterminated", "i12", "unexpected EOF"},
      {"int_letters", "i1a;", "bad integer text \"1a\""},
      {"long_letters", "l--1;", "bad long text \"--1\""},
      {"double_letters", "d1.5x;", "bad double text \"1.5x\""},
      {"double_empty", "d;", "bad double text \"\""},
      {"double_out_of_range", "d1e999;", "bad double text \"1e999\""},
      {"infinity_no_sign", "I*", "Tag '+' expected, but '*' found in stream"},
      {"uchar_beyond_bmp", "u\xF0\x9F\x98\x80",
       "bad utf-8 encoding: a `u` character must be in the BMP"},
      {"uchar_continuation", "u\x80", "bad utf-8 encoding"},
      {"uchar_cut", "u\xE4\xB8", "unexpected EOF"},
      {"string_bad_utf8", "s2\"a\xFF\"", "bad utf-8 encoding"},
      {"string_surrogate", "s1\"\xED\xA0\x80\"", "bad utf-8 encoding"},
      {"string_too_long_count", "s3\"ab\"", "unexpected EOF"},
      {"string_short_count", "s2\"abc\"", "Tag '\"' expected, but 'c' found in stream"},
      {"string_count_letters", "s2x\"ab\"", "Tag '\"' expected, but 'x' found in stream"},
      {"bytes_short", "b5\"ab\"", "unexpected EOF"},
      {"count_too_large", "a99999999999999999999999{", "count too large"},
      {"list_count_beyond_input", "a99{1}", "unexpected EOF"},
      {"list_too_few", "a2{1}", "Unexpected serialize tag '}' in stream"},
      {"list_too_many", "a1{12}", "Tag '}' expected, but '2' found in stream"},
      {"map_odd", "m1{1}", "Unexpected serialize tag '}' in stream"},
      {"ref_out_of_range", "r0;", "reference 0 is out of range"},
      {"ref_cycle", "a1{r0;}", "cyclic reference 0 is not supported"},
      {"ref_cycle_in_object", "c1\"P\"1{s1\"x\"}o0{r1;}", "cyclic reference 1 is not supported"},
      {"object_without_class", "o0{}", "class index 0 is not defined"},
      {"class_without_object", "c1\"P\"1{s1\"x\"}5", "Tag 'o' expected, but '5' found in stream"},
      {"class_member_not_string", "c1\"P\"1{a{}}o0{1}",
       "Tag 's' expected, but 'a' found in stream"},
      {"class_member_ref_to_list", "a1{c1\"P\"1{r0;}o0{1}}", "cyclic reference 0 is not supported"},
      {"guid_short", "g{1234}", "unexpected EOF"},
      {"guid_bad_char", "g{XFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}", "bad GUID"},
      {"date_short", "D2024010Z", "bad date/time: digit expected, but 'Z' found"},
      {"date_bad_month", "D20241301Z", "bad date/time: field out of range"},
      {"time_bad_hour", "T250000Z", "bad date/time: field out of range"},
      {"date_bad_fraction", "D20240102T030405.12Z",
       "bad date/time: the fraction must have 3, 6 or 9 digits"},
      {"date_bad_zone", "D20240102X", "Tag 'Z' expected, but 'X' found in stream"},
      {"trailing_bytes", "12", "unexpected bytes after the value"},
  };
}

class ReaderErrorTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(ReaderErrorTest, AnswersAnErrorValue) {
  const BadInput& c = GetParam();
  // Only the error text is checked; the value that comes back with it is ignored.
  auto [value, err] = Unserialize(c.bytes);
  EXPECT_EQ(err.Text(), c.error);
}

// The lambda names each instance after its case, so the names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Malformed, ReaderErrorTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return info.param.name; });

// 100000 unclosed lists must stop at the depth limit rather than recurse until the stack runs out.
TEST(ReaderTest, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a1{";
  auto [value, err] = Unserialize(deep);
  EXPECT_EQ(err.Text(), "nesting deeper than 512 levels");

  // 500 levels with a null innermost and 500 closing braces stay under the limit and must parse
  // without error.
  std::string ok;
  for (int i = 0; i < 500; ++i) ok += "a1{";
  ok += "n" + std::string(500, '}');
  EXPECT_FALSE(Unserialize(ok).second);
}

TEST(ReaderTest, DeclaredCountsReserveNoMoreThanTheInputHolds) {
  // Every level declares as many elements as the bytes left could hold, so
  // each count passes its own check; together they must not reserve more.
  constexpr int kLevels = 300;
  // Each "a20000{" takes 7 bytes, so the input is 300 * 7 + 20000 = 22100 bytes; every level's
  // count fits in what follows it, but the counts together declare 6,000,000 elements.
  constexpr int kCount = 20000;
  std::string data;
  for (int i = 0; i < kLevels; ++i) data += "a" + std::to_string(kCount) + "{";
  data += std::string(kCount, 'n');
  // A Reader is built directly because reserved() is not reachable through Unserialize.
  Reader reader(data);
  auto [value, err] = reader.Read();
  EXPECT_TRUE(err);  // the inner lists never close
  EXPECT_LE(reader.reserved(), data.size());
}

TEST(ReaderTest, SimpleModeRefusesReferences) {
  // Without `simple` this is a list of "ab" followed by a reference back to that string in slot 1;
  // in simple mode `r` is refused as an unknown tag.
  Reader simple("a2{s2\"ab\"r1;}", true);
  EXPECT_EQ(simple.Read().second.Text(), "Unexpected serialize tag 'r' in stream");
}

// The first Read fails on `x`; the second must fail too rather than parse the "12" that follows.
TEST(ReaderTest, ErrorsStick) {
  Reader reader("x12");
  EXPECT_TRUE(reader.Read().second);
  EXPECT_TRUE(reader.Read().second);  // no reading on from a broken position
}

// Random and mutated input must only ever produce values or error values.
TEST(ReaderTest, FuzzedInputNeverCrashes) {
  // Valid inputs covering each tag family; the `s` suffix on the bytes seed keeps its embedded
  // NUL, which a plain literal would cut off.
  const std::vector<std::string> seeds = {
      "a4{1s2\"ab\"nt}",
      "a2{c1\"P\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}r3;}",
      "m2{1uxuka1{1}}",
      "a10{s2\"ab\"r1;uxd2147483648;d1.5;D20240102T030405;a2{12}m1{ua1}nt}",
      "s4\"\xE5\xBC\xA0\xE4\xB8\x89\xF0\x9F\x98\x80\"",
      "D20240102T030405.000000007;",
      "b3\"\x00\x01\xFF\""s,
      "g{AFA7F4B1-A64D-46FA-886F-ED7FBCE569B6}",
      "a2{m2{s4\"name\"s5\"Tommy\"s3\"age\"i24;}m2{r2;s5\"Jerry\"r4;i18;}}",
  };
  const std::string alphabet = "0123456789ildNInetfusbgDTZ;.\"{}amcor+-Z\xC3\xA9\xF0\x80";
  // A fixed seed gives every run the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20240102);
  // Uniform over [0, n-1]; `n` must not be 0, so callers pass non-empty sizes.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };

  int values = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string input;
    // One iteration in three builds 0 to 39 random alphabet bytes; the rest apply 1 to 4 edits to
    // a seed: replace with an alphabet byte, replace with any byte, delete one byte, or truncate.
    if (iter % 3 == 0) {
      std::size_t len = pick(40);
      for (std::size_t i = 0; i < len; ++i) input += alphabet[pick(alphabet.size())];
    } else {
      input = seeds[pick(seeds.size())];
      int edits = 1 + static_cast<int>(pick(4));
      // A truncation at position 0 empties the input, and the `!input.empty()` check keeps pick(0)
      // from being called.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = pick(input.size());
        switch (pick(4)) {
          case 0:
            input[at] = alphabet[pick(alphabet.size())];
            break;
          case 1:
            input[at] = static_cast<char>(pick(256));
            break;
          case 2:
            input.erase(at, 1);
            break;
          default:
            input.resize(at);  // truncate
            break;
        }
      }
    }
    Reader reader(input);
    // Up to four Reads per input also exercise what follows a first value; the loop stops at the
    // first error, since later Reads would only repeat it.
    for (int i = 0; i < 4 && !reader.AtEnd(); ++i) {
      auto [value, err] = reader.Read();
      if (err) break;
      ++values;
    }
  }
  // The real check is that no input crashes or throws; this only confirms the mutations still
  // yield readable values.
  EXPECT_GT(values, 0);  // the mutations leave some inputs readable
}

}  // namespace
}  // namespace velmor::hprose
