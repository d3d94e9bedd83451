/*
 * Checks the colour prefix for each level, that a second, file output gets the same line without
 * it, and that a fresh Logger writes plain lines to standard output.
 */
#include "log/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/test_util.h"

namespace velmor::log {
namespace {

using ::testing::HasSubstr;

TEST(ConsoleTest, ColourCodeBeforeTheLineAndNoReset) {
  struct Case {
    Level level;
    std::string prefix;
  };
  // A level outside the named ones falls to ColorCode's default and gets code 0, like info.
  const Case cases[] = {
      {Level::kPanic, "\33[31m"},        {Level::kFatal, "\33[31m"}, {Level::kError, "\33[31m"},
      {Level::kWarning, "\33[33m"},      {Level::kInfo, "\33[0m"},   {Level::kDebug, "\33[37m"},
      {static_cast<Level>(9), "\33[0m"},
  };
  for (const Case& c : cases) {
    Entry entry(nullptr);
    entry.Level = c.level;
    ::testing::internal::CaptureStdout();
    // The expected text is the prefix followed directly by the line, with no reset sequence after
    // it.
    auto [n, err] = Console(entry, "line\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err);
    EXPECT_EQ(out, c.prefix + "line\n") << static_cast<int>(c.level);
  }
}

TEST(ConsoleTest, WarningIsColouredOnTheConsoleOnly) {
  testing::ScratchDir dir;
  Logger logger;
  logger.SetOutput({Console, FileBackend(FileRotate{dir.File("app.log")})});
  ::testing::internal::CaptureStdout();
  logger.NewEntry().Warnf("careful");
  std::string console = ::testing::internal::GetCapturedStdout();
  std::string file = testing::ReadFile(dir.File("app.log"));

  EXPECT_EQ(console.substr(0, 5), "\33[33m");
  // Both outputs format the same line, so after the five-byte colour prefix the console text
  // equals the file content.
  EXPECT_EQ(console.substr(5), file);
  EXPECT_THAT(file, ::testing::StartsWith("[W]["));
  EXPECT_EQ(file.find('\33'), std::string::npos);
}

TEST(ConsoleTest, InitialOutputIsPlainStdout) {
  Logger logger;
  ::testing::internal::CaptureStdout();
  // No SetOutput here: the line goes to the constructor's default Stdout output.
  logger.NewEntry().Errorf("plain");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("[E]["));
  EXPECT_THAT(out, HasSubstr(" plain \n"));
}

}  // namespace
}  // namespace velmor::log
