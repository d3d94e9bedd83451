/*
 * Tests ResolveDstFile against a temporary store laid out by the fixture. For each name it checks
 * whether the name is accepted and, if so, which path it resolves to. Refused names must also be
 * refused by GetFileStat and GetInfoFilePath. Further cases cover a store reached through a
 * symbolic link, where the temporary files sit, and what GetFileStat reads for files, folders,
 * linked files and missing ones.
 */
#include "transfer/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/test_util.h"

namespace velmor::transfer {
namespace {

namespace fs = std::filesystem;

// A store folder holding a content file, a release package, a link to a
// folder outside the store, a link to a folder inside, and a dangling link
// pointing outside.
class PathsTest : public ::testing::Test {
 protected:
  // The links are made after the files and folders they point into. "store/dangling" points under
  // "elsewhere", which is never created, so it stays dangling for every test.
  void SetUp() override {
    store_ = root_.File("store");
    root_.Write("store/da39a3ee5e6b4b0d3255bfef95601890afd80709", "content");
    root_.Write("store/version/pkg.zip", "package");
    root_.Write("store/b", "b");
    root_.Write("outside/secret", "secret");
    // "out" leads outside the store and "in" leads back into store/version; the table's link cases
    // rest on these two.
    fs::create_directory_symlink(root_.File("outside"), root_.File("store/out"));
    fs::create_directory_symlink(root_.File("store/version"), root_.File("store/in"));
    fs::create_symlink(root_.File("elsewhere/new"), root_.File("store/dangling"));
  }

  base::testing::TempDir root_{"velmor-paths-"};
  std::string store_;
};

TEST_F(PathsTest, ResolveDstFileKeepsNamesInsideTheStore) {
  struct Case {
    std::string dst;
    bool allowed;
    std::string want;  // relative to the store, when allowed
  };
  // A refused case must give the empty path and an "invalid file path" error. "a/../b" must come
  // back as the store plus "/b", normalised lexically even though "a" does not exist.
  const Case cases[] = {
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", true,
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"version/pkg.zip", true, "version/pkg.zip"},
      {"version/new.zip", true, "version/new.zip"},  // not there yet
      {"a/../b", true, "b"},
      {"in/pkg.zip", true, "in/pkg.zip"},  // link to a folder inside
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"../store/b", false, ""},
      {"/etc/passwd", false, ""},
      {"version\\pkg.zip", false, ""},
      {"..\\x", false, ""},
      {std::string("b\0/x", 4), false, ""},
      {"out/secret", false, ""},  // link to a folder outside
      {"out/new", false, ""},     // same, for a file to be made
      {"out", false, ""},
      {"dangling", false, ""},  // would create a file outside
      {"dangling/x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dst=" + c.dst);
    auto [full, err] = ResolveDstFile(store_, c.dst);
    if (c.allowed) {
      EXPECT_TRUE(err.Ok()) << err.Text();
      // The expected path is built with "/" because ResolveDstFile answers the generic,
      // forward-slash form.
      EXPECT_EQ(full, store_ + "/" + c.want);
    } else {
      EXPECT_FALSE(err.Ok()) << full;
      EXPECT_TRUE(err.Text().starts_with("invalid file path")) << err.Text();
      EXPECT_EQ(full, "");
      // The callers that resolve through ResolveDstFile must refuse the same names.
      EXPECT_FALSE(GetFileStat(store_, c.dst).has_value());
      EXPECT_FALSE(GetInfoFilePath(store_, c.dst).second.Ok());
    }
  }
}

// Here the store is itself a link. linksStayInside canonicalises the store first, so "in"
// (pointing into the real store) still counts as inside, while "out" does not.
TEST_F(PathsTest, StoreReachedThroughALinkStillChecksItsContent) {
  fs::create_directory_symlink(store_, root_.File("alias"));
  std::string alias = root_.File("alias");
  EXPECT_TRUE(ResolveDstFile(alias, "version/pkg.zip").second.Ok());
  EXPECT_TRUE(ResolveDstFile(alias, "in/pkg.zip").second.Ok());
  EXPECT_FALSE(ResolveDstFile(alias, "out/secret").second.Ok());
}

TEST_F(PathsTest, GetInfoFilePathPutsTheTemporaryFilesBesideTheFile) {
  auto [paths, err] = GetInfoFilePath(store_, "version/v1.zip");
  ASSERT_TRUE(err.Ok()) << err.Text();
  // The suffix is appended to the whole file name, so the temporary files sit beside the final
  // one.
  EXPECT_EQ(paths.tempPath, store_ + "/version/v1.zip.tf");
  EXPECT_EQ(paths.infoPath, store_ + "/version/v1.zip.tf.info");

  auto [full, fullErr] = GetFullFilePath(store_, "version/v1.zip");
  ASSERT_TRUE(fullErr.Ok());
  EXPECT_EQ(full, store_ + "/version/v1.zip");
}

TEST_F(PathsTest, GetFileStatReadsWhatExists) {
  auto pkg = GetFileStat(store_, "version/pkg.zip");
  ASSERT_TRUE(pkg.has_value());
  EXPECT_TRUE(pkg->isRegular);
  // 7 is the length of "package", written in SetUp.
  EXPECT_EQ(pkg->size, 7u);
  EXPECT_EQ(pkg->mtime, fs::last_write_time(store_ + "/version/pkg.zip"));

  auto folder = GetFileStat(store_, "version");
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->isRegular);

  // Through the "in" link the same 7-byte package is reached.
  auto linked = GetFileStat(store_, "in/pkg.zip");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->size, 7u);

  EXPECT_FALSE(GetFileStat(store_, "version/missing.zip").has_value());
  // A store folder that does not exist holds no file, so nothing is answered.
  EXPECT_FALSE(GetFileStat(root_.File("no-store"), "b").has_value());
}

}  // namespace
}  // namespace velmor::transfer
