/*
 * Exercises the logger through a Captured output that records every written line together with its
 * level, while fixture entries are stamped with a fixed time so whole lines can be compared
 * exactly. The cases cover level names and letters, the line layout (level letter, time, optional
 * id, source file and line, message, sorted fields, trailing blank), every writing form, field
 * copying, and the order of the write path: the level test before any formatting, the trace points
 * before the formatter, then each output in turn. They also cover how failures are reported on
 * standard error, panic and fatal behaviour, and lines staying whole under concurrent writers.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/test_util.h"

namespace velmor::log {
namespace {

using testing::Captured;
using testing::FixedTime;
using ::testing::HasSubstr;
using testing::kFixedTimeText;
using ::testing::MatchesRegex;

// A record that base formats through its Fields() tuple: as a field value it prints keyed, "{Id:p1
// Port:14159}", and in a plain join it prints values only, "{p 2}".
struct Peer {
  std::string Id;
  int Port = 0;
  auto Fields() const { return std::make_tuple(base::Field("Id", Id), base::Field("Port", Port)); }
};

// Counts how often it is turned into text.
struct Counted {
  // Shared by every test in the binary, so each test that counts sets it back to zero first.
  static inline std::atomic<int> formatted{0};
  int N = 1;
  // Each call counts one conversion to text, so the counter shows whether the logger formatted the
  // value at all.
  auto Fields() const {
    ++formatted;
    return std::make_tuple(base::Field("N", N));
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  // Replaces the default standard-output line with the capture as the fixture logger's only
  // output.
  void SetUp() override { logger_.SetOutput({captured_.Output()}); }
  // The fixed time makes the head contain kFixedTimeText instead of the moment of writing.
  Entry NewEntry() { return logger_.NewEntry().WithTime(FixedTime()); }
  std::vector<std::string> Lines() { return captured_.Lines(); }

  Logger logger_;
  Captured captured_;
};

TEST(LevelTest, NamesAndLetters) {
  struct Case {
    std::uint32_t number;
    std::string_view name;
    std::string_view letter;
  };
  // 6 and 99 fall outside 0..5 and check the fallback name and letter.
  const Case cases[] = {
      {0, "panic", "P"}, {1, "fatal", "F"}, {2, "error", "E"},   {3, "warning", "W"},
      {4, "info", "I"},  {5, "debug", "D"}, {6, "unknown", "U"}, {99, "unknown", "U"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.number)), c.name) << c.number;
    EXPECT_EQ(LevelLetter(static_cast<Level>(c.number)), c.letter) << c.number;
  }
}

TEST_F(LoggerTest, LineLayout) {
  const std::string file = __FILE__;
  struct Case {
    std::string name;
    Entry entry;
    std::string expected_tail;  // after "<file>:<line> "
    std::string expected_head;  // before " <file>"
  };
  // The heads show that a "vlog_id" field becomes the bracketed id after the time and is left out
  // of the braces, that leading blanks in the id are kept, and that the other fields are sorted by
  // key ("a" before "b").
  const Case cases[] = {
      {"no id, no fields", NewEntry(), "hello \n", "[I]" + std::string(kFixedTimeText)},
      {"id only", NewEntry().WithField("vlog_id", "root"), "hello \n",
       "[I]" + std::string(kFixedTimeText) + "[root]"},
      {"id and sorted fields",
       NewEntry().WithFields({{"vlog_id", "1234567890"}, {"b", 2}, {"a", "x y"}}),
       "hello {a:x y, b:2} \n", "[I]" + std::string(kFixedTimeText) + "[1234567890]"},
      {"id with leading blanks", NewEntry().WithField("vlog_id", "     12345"), "hello \n",
       "[I]" + std::string(kFixedTimeText) + "[     12345]"},
      {"value kinds",
       NewEntry().WithFields({{"bool", true},
                              {"double", 2.5},
                              {"error", base::Error("disk full")},
                              {"list", std::vector<int>{1, 2}},
                              {"neg", -7},
                              {"nil", base::Error()},
                              {"peer", Peer{"p1", 14159}}}),
       "hello {bool:true, double:2.5, error:disk full, list:[1 2], neg:-7, nil:<nil>, "
       "peer:{Id:p1 Port:14159}} \n",
       "[I]" + std::string(kFixedTimeText)},
  };
  for (const Case& c : cases) {
    // The Infof call sits on the next line, and its FormatAt argument captures that line as the
    // caller, so moving the call breaks every expected text.
    const int line = __LINE__ + 1;
    c.entry.Infof("hello");
    // All cases write to the same capture, so back() is the line of the current case.
    ASSERT_FALSE(Lines().empty()) << c.name;
    EXPECT_EQ(Lines().back(),
              c.expected_head + " " + file + ":" + std::to_string(line) + " " + c.expected_tail)
        << c.name;
  }
}

TEST_F(LoggerTest, SourceFileIsRelativeToTheSourceRoot) {
  NewEntry().Info("x");
  // The "] " before the path shows that the file is written relative to the source root, directly
  // after the head.
  EXPECT_THAT(Lines().at(0), HasSubstr("] src/log/logger_test.cc:"));
}

TEST_F(LoggerTest, TimeIsTheMomentOfWritingWithFourFractionDigits) {
  logger_.NewEntry().Infof("now");
  // Four fraction digits: the regex requires exactly four digits after the seconds' dot.
  EXPECT_THAT(
      Lines().at(0),
      MatchesRegex(
          R"(\[I\]\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{4}\] .*)"));
}

TEST_F(LoggerTest, WritingForms) {
  struct Case {
    std::string name;
    std::function<void(const Entry&)> call;
    std::string message;
    Level level;
  };
  const Case cases[] = {
      {"formatted", [](const Entry& e) { e.Infof("{} of {}", 1, "two"); }, "1 of two",
       Level::kInfo},
      {"formatted record +",
       [](const Entry& e) {
         e.Debugf("{:+}", Peer{"a", 1});
       },
       "{Id:a Port:1}", Level::kDebug},
      {"plain: blanks unless both are texts",
       [](const Entry& e) {
         // Traced: "a","b" are both texts and join as "ab"; every other neighbour pair has a
         // non-text, so blanks give "ab 1 2 c {p 2}".
         e.Warning("a", "b", 1, 2, "c", Peer{"p", 2});
       },
       "ab 1 2 c {p 2}", Level::kWarning},
      {"line: always blanks", [](const Entry& e) { e.Errorln("a", "b", 1, 2, "c"); }, "a b 1 2 c",
       Level::kError},
      {"warn spelling", [](const Entry& e) { e.Warnf("w"); }, "w", Level::kWarning},
      {"print is info", [](const Entry& e) { e.Print("p", 3); }, "p 3", Level::kInfo},
      {"println is info", [](const Entry& e) { e.Println("p", "q"); }, "p q", Level::kInfo},
      {"runtime format", [](const Entry& e) { e.Infof(fmt::runtime("{}-{}"), 1, 2); }, "1-2",
       Level::kInfo},
  };
  // Each case gets its own capture, so exactly one line and one level are expected.
  for (const Case& c : cases) {
    Captured captured;
    logger_.SetOutput({captured.Output()});
    c.call(NewEntry());
    ASSERT_EQ(captured.Lines().size(), 1u) << c.name;
    // With no fields the message sits between the blank after "file:line" and the trailing " \n".
    EXPECT_THAT(captured.Lines()[0], HasSubstr(" " + c.message + " \n")) << c.name;
    EXPECT_EQ(captured.levels[0], c.level) << c.name;
  }
}

// base keeps its single field after both With* calls, and in more the later "a" = 2 replaces 1.
TEST_F(LoggerTest, WithCopiesFieldsAndLaterKeysWin) {
  Entry base = NewEntry().WithField("a", 1);
  Entry more = base.WithFields({{"a", 2}, {"b", 3}}).WithError(base::Error("bad"));
  EXPECT_EQ(base.Data.size(), 1u);
  base.Infof("base");
  more.Infof("more");
  EXPECT_THAT(Lines().at(0), HasSubstr("base {a:1} \n"));
  EXPECT_THAT(Lines().at(1), HasSubstr("more {a:2, b:3, error:bad} \n"));
}

// At level info every debug call is dropped by Skip before JoinPlain or fmt::format runs, so
// neither the field's Counted nor the argument's is turned into text.
TEST_F(LoggerTest, LevelFiltersBeforeAnyFormatting) {
  logger_.SetLevel(Level::kInfo);
  Counted::formatted = 0;
  Entry entry = NewEntry().WithField("c", Counted{});
  entry.Debugf("{}", Counted{});
  entry.Debug(Counted{});
  entry.Debugln(Counted{});
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Counted::formatted, 0);

  entry.Infof("kept");
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Counted::formatted, 1);  // the field, once, when written
}

// kTraceNone hides every line; the trace points decide before the formatter runs, so the field is
// never formatted.
TEST_F(LoggerTest, LinesHiddenByTracePointsFormatNoFields) {
  logger_.trace_point().TraceMode = kTraceNone;
  Counted::formatted = 0;
  NewEntry().WithField("c", Counted{}).Infof("hidden");
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Counted::formatted, 0);
}

// The failing output comes first: its error names index 0, and the output after it still receives
// the line.
TEST_F(LoggerTest, FailingOutputIsReportedAndOthersStillWrite) {
  Captured after;
  Backend failing = [](const Entry&, std::string_view) {
    return std::pair<std::size_t, base::Error>(0, base::Error("disk full"));
  };
  logger_.SetOutput({failing, after.Output()});
  ::testing::internal::CaptureStderr();
  NewEntry().Infof("x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to backend[0], disk full\n");
  EXPECT_EQ(after.Lines().size(), 1u);
}

// A formatter error is reported and the line reaches no output.
TEST_F(LoggerTest, FormatterFailureDropsTheLine) {
  struct Broken : Formatter {
    base::Error Format(const Entry&, std::string&) override { return base::Error("no reader"); }
  };
  logger_.SetFormatter(std::make_unique<Broken>());
  ::testing::internal::CaptureStderr();
  NewEntry().Infof("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to obtain reader, no reader\n");
  EXPECT_TRUE(Lines().empty());
}

// Panicf writes the line first and then throws an entry that carries the level, the message and
// the fields.
TEST_F(LoggerTest, PanicWritesThenThrowsTheEntry) {
  try {
    NewEntry().WithField("k", "v").Panicf("boom {}", 7);
    FAIL() << "no throw";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom 7");
    EXPECT_EQ(e.entry().Level, Level::kPanic);
    EXPECT_EQ(e.entry().Data.at("k").Text(), "v");
  }
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("[P]"));
}

// The trace points hide the line, yet the panic still throws.
TEST_F(LoggerTest, PanicThrowsEvenWhenTracePointsHideTheLine) {
  logger_.trace_point().TraceMode = kTraceNone;
  EXPECT_THROW(NewEntry().Panic("boom"), PanicError);
  EXPECT_TRUE(Lines().empty());
}

TEST(LoggerDeathTest, FatalWritesToEveryOutputThenExitsWithOne) {
  testing::ScratchDir dir;
  const std::string first = dir.File("first.log");
  const std::string second = dir.File("second.log");
  // The block runs in a child process; the parent reads both files afterwards, so each must hold
  // the whole line, ending in "{code:1} \n".
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetOutput({FileBackend(FileRotate{first}), FileBackend(FileRotate{second})});
        logger.NewEntry().WithField("code", 1).Fatalf("cannot go on");
      },
      ::testing::ExitedWithCode(1), "");
  for (const std::string& path : {first, second}) {
    EXPECT_THAT(
        testing::ReadFile(path),
        MatchesRegex(R"(\[F\]\[.*\] src/log/logger_test\.cc:[0-9]+ cannot go on \{code:1\} )"
                     "\n"))
        << path;
  }
}

// Even with no outputs and every line hidden, the fatal call exits with code 1.
TEST(LoggerDeathTest, FatalExitsEvenWhenTracePointsHideTheLine) {
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetOutput({});
        logger.trace_point().TraceMode = kTraceNone;
        logger.NewEntry().Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "");
}

// 4 threads of 200 lines give 800; every line must match the whole pattern, so no write
// interleaves with another inside the logger's lock.
TEST(LoggerConcurrencyTest, LinesFromManyThreadsStayWhole) {
  Logger logger;
  Captured captured;
  logger.SetOutput({captured.Output()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.NewEntry().WithField("t", t).Infof("line {}", i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines)
    EXPECT_THAT(line, MatchesRegex(R"(\[I\].* line [0-9]+ \{t:[0-3]\} )"
                                   "\n"));
}

}  // namespace
}  // namespace velmor::log
