/*
 * Tests log id generation and the context layer, then routes the process logger to a capture
 * output to check whole lines: the id bracket, the caller's file and line, fields merged in order,
 * and the shape of lines written without a context. A death test checks that Fatal writes its line
 * before the process exits with status 1.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "log/test_util.h"

namespace velmor::log {
namespace {

using testing::Captured;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(LogIdTest, HashOfTheUuidTextRightAlignedInTenCharacters) {
  struct Case {
    std::string_view text;
    std::string_view id;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", " 951947355"},
      {"hello", " 613153351"},
      {"a", "1009084850"},
  };
  // Fixed inputs give fixed ids; ids shorter than ten digits begin with blanks.
  for (const Case& c : cases) EXPECT_EQ(LogIdOf(c.text), c.id) << c.text;
}

TEST(LogIdTest, NewIdsAreTenCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = NewLogId();
    ASSERT_EQ(id.size(), 10u) << "[" << id << "]";
    EXPECT_THAT(id, MatchesRegex(" *[0-9]+"));
    seen.insert(id);
  }
  // Ids are 32-bit hashes, so a few collisions among 500 are tolerated instead of demanding 500
  // distinct ids.
  EXPECT_GT(seen.size(), 495u);
}

TEST(NewContextTest, GivenIdOrFreshOne) {
  base::Context root = NewContext(base::Context(), "root");
  EXPECT_EQ(LogId(root), "root");
  EXPECT_EQ(LogId(base::Context()), "<nil>");

  base::Context child = NewContext(root);
  EXPECT_EQ(LogId(child).size(), 10u);
  EXPECT_NE(LogId(child), "root");
  EXPECT_EQ(LogId(root), "root");  // the parent is unchanged

  // An empty id is treated like no id: a fresh one is made.
  base::Context empty_id = NewContext(root, "");
  EXPECT_EQ(LogId(empty_id).size(), 10u);
}

// Lines of the process logger, captured for one test.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOutput({captured_.Output()}); }
  // Restores the plain standard-output backend so later tests see the process default.
  void TearDown() override { SetOutput({Backend(&Stdout)}); }
  std::vector<std::string> Lines() { return captured_.Lines(); }

  Captured captured_;
};

TEST_F(ProcessLoggerTest, RootContextWithErrorField) {
  base::Context root = NewContext(base::Context(), "root");
  // The written location must name the next line, where the Errorf call sits.
  const int line = __LINE__ + 1;
  C(root, {{"error", base::Error("disk full")}}).Errorf("save failed");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], StartsWith("[E]["));
  EXPECT_THAT(Lines()[0], HasSubstr("][root] src/log/log_test.cc:" + std::to_string(line) +
                                    " save failed {error:disk full} \n"));
}

TEST_F(ProcessLoggerTest, ContextWithoutIdWritesNil) {
  C(base::Context()).Infof("x");
  EXPECT_THAT(Lines().at(0), HasSubstr("][<nil>] src/"));
}

TEST_F(ProcessLoggerTest, FieldMapsMergeInOrder) {
  base::Context ctx = NewContext(base::Context(), "id1");
  // Key b is given twice; the second map's value 2 replaces the first, and c comes from the third
  // map.
  C(ctx, {{"a", 1}, {"b", 1}}, {{"b", 2}}, {{"c", 3}}).Infof("m");
  EXPECT_THAT(Lines().at(0), HasSubstr("[id1] src/log/log_test.cc:"));
  EXPECT_THAT(Lines().at(0), HasSubstr(" m {a:1, b:2, c:3} \n"));
}

TEST_F(ProcessLoggerTest, NoIdPartWithoutContext) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string tail;
  };
  const Case cases[] = {
      {"With",
       [] {
         With({{"k", "v"}}).Infof("with");
       },
       " with {k:v} \n"},
      {"Debugf", [] { Debugf("d {}", 1); }, " d 1 \n"},
      {"Infof", [] { Infof("i {}", 2); }, " i 2 \n"},
      {"Warnf", [] { Warnf("w"); }, " w \n"},
      {"Errorf", [] { Errorf("e"); }, " e \n"},
  };
  for (const Case& c : cases) {
    Captured captured;
    // Each case gets its own capture, so lines of earlier cases do not count.
    SetOutput({captured.Output()});
    c.call();
    ASSERT_EQ(captured.Lines().size(), 1u) << c.name;
    // Level letter, time stamp, a blank and the source location back to back.
    EXPECT_THAT(captured.Lines()[0],
                MatchesRegex(R"(\[[DIWE]\]\[[0-9: .-]{24}\] src/log/log_test\.cc:[0-9]+.*)"))
        << c.name;
    EXPECT_THAT(captured.Lines()[0], ::testing::EndsWith(c.tail)) << c.name;
  }
}

TEST(ProcessLoggerDeathTest, PackageFatalExitsWithOne) {
  EXPECT_EXIT(
      {
        SetOutput({[](const Entry&, std::string_view line) {
          fmt::print(stderr, "{}", line);
          return std::pair<std::size_t, base::Error>(line.size(), {});
        }});
        Fatal("stop", 1);
      },
      ::testing::ExitedWithCode(1), R"(\[F\].* stop 1 )");
}

}  // namespace
}  // namespace velmor::log
