/*
 * Tests of RotatingFile and BackupName: each test writes through a RotatingFile in a scratch
 * folder, usually with a small byte limit as the second constructor argument, then checks the
 * current file and the old files beside it. Line(i) gives fixed-length lines, so each rotation
 * point can be counted in bytes.
 */
#include "log/rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "log/test_util.h"

namespace velmor::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Names in `dir` other than `current`, sorted (old files sort by time).
std::vector<std::string> Backups(const fs::path& dir, const std::string& current = "app.log") {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    std::string name = item.path().filename().string();
    if (name != current) names.push_back(name);
  }
  // directory_iterator yields no fixed order; sorting does, and with one stamp layout the earliest
  // rotation comes first.
  std::sort(names.begin(), names.end());
  return names;
}

// Each line is "line NN ", 30 x's and a newline, 39 bytes: two fit a 100-byte limit (78), a third
// would reach 117, and a 40-byte limit holds one.
std::string Line(int i) {
  return fmt::format("line {:02d} {}\n", i, std::string(30, 'x'));
}  // 40 bytes

TEST(BackupNameTest, StampBetweenBaseAndExtension) {
  auto when =
      Clock::from_time_t(1136214245) + std::chrono::milliseconds(123);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(BackupName("var/log/app.log", when, false), "var/log/app-2006-01-02T15-04-05.123.log");
  EXPECT_EQ(BackupName("app", when, false), "app-2006-01-02T15-04-05.123");

  // The local-time case compares against the platform's own conversion of the same second with the
  // same layout, so it holds in any time zone.
  std::time_t sec = 1136214245;
  std::tm tm{};
  localtime_r(&sec, &tm);
  char local[32];
  std::strftime(local, sizeof local, "%Y-%m-%dT%H-%M-%S", &tm);
  EXPECT_EQ(BackupName("app.log", when, true), fmt::format("app-{}.123.log", local));
}

TEST(RotatingFileTest, CreatesFolderAndFile) {
  ScratchDir dir;
  RotatingFile file(FileRotate{dir.File("a/b/app.log")});
  auto [n, err] = file.Write("hello\n");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(ReadFile(dir.File("a/b/app.log")), "hello\n");
  EXPECT_EQ(fs::status(dir.File("a/b/app.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RotatingFileTest, RotatesWhenAWriteWouldExceedTheLimit) {
  ScratchDir dir;
  RotatingFile file(FileRotate{dir.File("app.log")}, 100);
  auto before = Clock::now();
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(file.Write(Line(i)).second);

  EXPECT_EQ(ReadFile(dir.File("app.log")), Line(5));
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& name : backups) {
    EXPECT_THAT(name,
                MatchesRegex(
                    R"(app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log)"));
  }
  EXPECT_EQ(ReadFile(dir.path() / backups[0]), Line(1) + Line(2));
  EXPECT_EQ(ReadFile(dir.path() / backups[1]), Line(3) + Line(4));
  // The stamps are the rotation times in UTC (names of one layout sort by time).
  EXPECT_GE(backups[0], BackupName("app.log", before - std::chrono::seconds(1), false));
  EXPECT_LE(backups[1], BackupName("app.log", Clock::now() + std::chrono::seconds(1), false));
}

TEST(RotatingFileTest, ContinuesAnExistingFile) {
  ScratchDir dir;
  WriteFile(dir.File("app.log"), Line(1) + Line(2));
  RotatingFile file(FileRotate{dir.File("app.log")}, 100);
  ASSERT_FALSE(file.Write(Line(3)).second);  // 120 > 100: the old content moves aside
  EXPECT_EQ(ReadFile(dir.File("app.log")), Line(3));
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir.path() / backups[0]), Line(1) + Line(2));

  RotatingFile again(FileRotate{dir.File("app.log")}, 100);
  ASSERT_FALSE(again.Write(Line(4)).second);
  EXPECT_EQ(ReadFile(dir.File("app.log")), Line(3) + Line(4));
}

TEST(RotatingFileTest, AnOversizeLineGoesWholeIntoAFreshFile) {
  ScratchDir dir;
  // The 6-byte line starts the file; the 39-byte line exceeds the 30-byte limit even alone, yet
  // goes whole into a fresh file after one rotation.
  RotatingFile file(FileRotate{dir.File("app.log")}, 30);
  ASSERT_FALSE(file.Write("short\n").second);
  ASSERT_FALSE(file.Write(Line(1)).second);
  EXPECT_EQ(ReadFile(dir.File("app.log")), Line(1));
  ASSERT_EQ(Backups(dir.path()).size(), 1u);
}

TEST(RotatingFileTest, KeepsOnlyTheNewestMaxBackups) {
  ScratchDir dir;
  FileRotate settings{dir.File("app.log")};
  settings.MaxBackups = 2;
  RotatingFile file(settings, 40);
  for (int i = 1; i <= 6; ++i) ASSERT_FALSE(file.Write(Line(i)).second);

  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(ReadFile(dir.path() / backups[0]), Line(4));
  EXPECT_EQ(ReadFile(dir.path() / backups[1]), Line(5));
  EXPECT_EQ(ReadFile(dir.File("app.log")), Line(6));
}

TEST(RotatingFileTest, RemovesOldFilesOlderThanMaxAge) {
  ScratchDir dir;
  auto now = Clock::now();
  std::string three_days =
      fs::path(BackupName(dir.File("app.log"), now - std::chrono::hours(72), false)).filename();
  std::string one_hour =
      fs::path(BackupName(dir.File("app.log"), now - std::chrono::hours(1), false)).filename();
  for (const std::string& name : {three_days, one_hour, std::string("app-notes.log"),
                                  std::string("other-2000-01-01T00-00-00.000.log")}) {
    WriteFile(dir.path() / name, "old\n");
  }
  FileRotate settings{dir.File("app.log")};
  settings.MaxAge = 1;
  RotatingFile file(settings, 100);
  // No rotation is due on this 39-byte write, yet the three-day file is expected gone; the
  // one-hour file is inside MaxAge, and names without a stamp or with another base stay whatever
  // their age.
  ASSERT_FALSE(file.Write(Line(1)).second);

  EXPECT_THAT(Backups(dir.path()),
              ElementsAre(one_hour, "app-notes.log", "other-2000-01-01T00-00-00.000.log"));
}

TEST(RotatingFileTest, OpenFailureIsReturned) {
  ScratchDir dir;
  // A plain file named "plain" blocks creating the folder, so the open fails and Write answers
  // zero bytes and the error.
  WriteFile(dir.File("plain"), "x");
  RotatingFile file(FileRotate{dir.File("plain/app.log")});
  auto [n, err] = file.Write("x\n");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err);
}

TEST(RotatingFileTest, FileBackendWritesTheLine) {
  ScratchDir dir;
  Logger logger;
  logger.SetOutput({FileBackend(FileRotate{dir.File("app.log")})});
  logger.NewEntry().Infof("to file");
  // A line without fields ends with the message, a blank and the line break, which the substring
  // matches.
  EXPECT_THAT(ReadFile(dir.File("app.log")), ::testing::HasSubstr(" to file \n"));
}

}  // namespace
}  // namespace velmor::log
