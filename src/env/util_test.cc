// Tests of the folders, keys and random texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "env/paths.h"
#include "env/random.h"
#include "log/test_util.h"

namespace velmor::env {
namespace {

using log::testing::ScratchDir;
using log::testing::WriteFile;
using ::testing::MatchesRegex;

// Changes the process-wide folder and restores it at the end. The trailing "/" shows that Clean
// drops it, and the folder need not exist because only lexical work is done.
TEST(PathsTest, FoldersLieUnderTheApplicationFolder) {
  std::string old = AppDirPath();
  SetAppDirPath("/opt/velmor/");
  EXPECT_EQ(AppDirPath(), "/opt/velmor");
  EXPECT_EQ(DBDataDir(), "/opt/velmor/var/db_data");
  EXPECT_EQ(UploadStoreDir(), "/opt/velmor/var/upload");
  EXPECT_EQ(LogDir(), "/opt/velmor/var/log");
  EXPECT_EQ(ReleaseTipDir(), "/opt/velmor/env/version");
  // EXPECT failures do not return, so this restore always runs and later tests see the earlier
  // folder.
  SetAppDirPath(old);
}

TEST(PathsTest, AppDirFromTheFirstCommandLineWord) {
  auto cwd = std::filesystem::current_path().string();
  // The expected values come from the same sources AppDirFromArgv0 relies on.
  auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(AppDirFromArgv0("/usr/local/velmor/velmor"), "/usr/local/velmor");
  // "./bin/.." normalises lexically to the working directory.
  EXPECT_EQ(AppDirFromArgv0("./bin/../velmor"), cwd);
  // A relative name with a "/" is resolved against the working directory.
  EXPECT_EQ(AppDirFromArgv0("bin/velmor"), cwd + "/bin");
  // A bare name was found through PATH: the program file's own folder.
  EXPECT_EQ(AppDirFromArgv0("velmor"), exe_dir);
}

TEST(MakeSureDirTest, CreatesMissingParentsAndAcceptsExistingFolders) {
  ScratchDir dir;
  std::string deep = dir.File("a/b/c");
  // A false error means success; the second call checks that an existing folder is accepted.
  EXPECT_FALSE(MakeSureDir(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(MakeSureDir(deep));
}

TEST(MakeSureDirTest, FailuresNameTheFolderAndTheCause) {
  ScratchDir dir;
  WriteFile(dir.path() / "file", "x");
  std::string under_file = dir.File("file/sub");
  // The first case is an existing regular file at the path itself; the second is a file as the
  // parent, where the error names the parent and not "sub".
  EXPECT_EQ(MakeSureDir(dir.File("file")).Text(), "create folder at " + dir.File("file") +
                                                      " error, detail: mkdir " + dir.File("file") +
                                                      ": Not a directory\n");
  EXPECT_EQ(MakeSureDir(under_file).Text(), "create folder at " + under_file +
                                                " error, detail: mkdir " + dir.File("file") +
                                                ": Not a directory\n");
}

TEST(NewKeyTest, CanonicalVersionOneUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto [key, err] = NewKey();
    ASSERT_FALSE(err);
    // The third group starts with the version digit 1, and the fourth starts with a variant digit
    // from 8 to b.
    EXPECT_THAT(key, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                  "[0-9a-f]{12}"));
    seen.insert(key);
  }
  // All 100 keys must differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, LengthsAndAlphabets) {
  // For n = 0 the sampling loop never runs, giving an empty text and no error.
  EXPECT_EQ(GetRandomString(0), (std::pair<std::string, base::Error>("", {})));
  EXPECT_EQ(GetRandomNumString(0).first, "");
  for (int i = 0; i < 50; i++) {
    auto [digits, err] = GetRandomNumString(6);
    ASSERT_FALSE(err);
    EXPECT_THAT(digits, MatchesRegex("[0-9]{6}"));
    EXPECT_THAT(GetRandomString(32).first, MatchesRegex("[0-9A-Za-z]{32}"));
  }
}

// Every character should be about equally frequent. A modulo-biased pick
// from bytes would make the first 8 characters about 25% more frequent,
// far outside the bounds (which sit about 7 standard deviations out).
TEST(RandomTest, CharactersAreUniform) {
  // 124000 characters in all; each count must lie strictly between 1700 and 2300.
  constexpr int kPerChar = 2000;
  auto [text, err] = GetRandomString(62 * kPerChar);
  ASSERT_FALSE(err);
  std::map<char, int> counts;
  for (char c : text) counts[c]++;
  // Each of the 62 characters must appear at least once.
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, kPerChar * 85 / 100) << c;
    EXPECT_LT(n, kPerChar * 115 / 100) << c;
  }
  // For digits the rejection limit is 256 - 256 % 10 = 250, so bytes 250 to 255 are skipped; for
  // the 62-character alphabet it is 248.
  auto [digits, err2] = GetRandomNumString(10 * kPerChar);
  ASSERT_FALSE(err2);
  std::map<char, int> digit_counts;
  for (char c : digits) digit_counts[c]++;
  EXPECT_EQ(digit_counts.size(), 10u);
  for (const auto& [c, n] : digit_counts) {
    EXPECT_GT(n, kPerChar * 85 / 100) << c;
    EXPECT_LT(n, kPerChar * 115 / 100) << c;
  }
}

}  // namespace
}  // namespace velmor::env
