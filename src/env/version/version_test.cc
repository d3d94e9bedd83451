// Tests of the version model: parsing and ordering, package names, release
// tips, package registration and the JSON form of release records.
#include "env/version/version.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "env/version/parse_int.h"

namespace velmor::env::version {
namespace {

namespace fs = std::filesystem;

using ScratchDir = base::testing::TempDir;

// One ParseString row: the input, the expected three numbers and the expected error text, where an
// empty text means parsing succeeds.
struct ParseCase {
  std::string text;
  std::int64_t major, minor, patch;
  std::string error;  // empty: parses
};

TEST(VersionTest, ParseStringTable) {
  // Rows cover outer trimming, blanks inside parts, missing parts defaulting to 0, a leading "+"
  // and each error message. These include "v1.2.", whose third part is empty, and a 20-digit
  // number out of int64 range.
  const std::vector<ParseCase> cases = {
      {"v1.2.3", 1, 2, 3, ""},
      {"  v1.2.3\t\n", 1, 2, 3, ""},
      {"v 1 . 2 . 3", 1, 2, 3, ""},
      {"v1.2", 1, 2, 0, ""},
      {"v7", 7, 0, 0, ""},
      {"v+4.0.1", 4, 0, 1, ""},
      {"v0.0.0", 0, 0, 0, ""},
      {"v", 0, 0, 0, "bad version string:v"},
      {"  ", 0, 0, 0, "bad version string:"},
      {"1.2.3", 0, 0, 0, "version string isn't begin with 'v': 1.2.3"},
      {"V1.2.3", 0, 0, 0, "version string isn't begin with 'v': V1.2.3"},
      {"v1.2.3.4", 0, 0, 0, "version string must only contains 3 parts seperate by '.': 1.2.3.4"},
      {"v1.x.3", 0, 0, 0,
       "the th-1 part isn't a number: x, convert failed:parsing \"x\": invalid syntax"},
      {"v1.2.", 0, 0, 0,
       "the th-2 part isn't a number: , convert failed:parsing \"\": invalid syntax"},
      {"v99999999999999999999", 0, 0, 0,
       "the th-0 part isn't a number: 99999999999999999999, convert failed:parsing "
       "\"99999999999999999999\": value out of range"},
      {"v1.-2.3", 0, 0, 0, "the th-1 part is less than 0: -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = ParseString(c.text);
    // The error text is compared even on success, where it must be empty.
    EXPECT_EQ(err.Text(), c.error);
    // On failure only the message matters, and the numbers are not checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(v.Major(), c.major);
    EXPECT_EQ(v.Minor(), c.minor);
    EXPECT_EQ(v.Patch(), c.patch);
    // A parsed version has no release tip until LoadReleaseTip runs.
    EXPECT_TRUE(v.Date().empty());
    EXPECT_TRUE(v.Summary().empty());
  }
}

TEST(VersionTest, PrintsBackTheSameText) {
  auto [v, err] = ParseString(" v1.2.3 ");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.String(), "v1.2.3");
  EXPECT_EQ(fmt::format("{}", v), "v1.2.3");
  // "v3" leaves minor and patch at 0 and prints all three numbers.
  EXPECT_EQ(ParseString("v3").first.String(), "v3.0.0");
}

TEST(VersionTest, OrderingTable) {
  struct Case {
    std::string a, b;
    bool a_after_b, equal;
  };
  // Rows check numeric rather than text order: "v1.10.0" is after "v1.9.9" although "1" sorts
  // before "9" as text.
  const std::vector<Case> cases = {
      {"v1.10.0", "v1.9.9", true, false},  {"v2.0.0", "v1.99.99", true, false},
      {"v1.0.1", "v1.0.0", true, false},   {"v1.0.0", "v1.0.0", false, true},
      {"v1.9.9", "v1.10.0", false, false}, {"v0.9.0", "v1.0.0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // .first drops the error, since every row here is valid text.
    Version a = ParseString(c.a).first, b = ParseString(c.b).first;
    EXPECT_EQ(a.After(b), c.a_after_b);
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(b.Equal(a), c.equal);
    // For equal versions, After fails in both directions.
    if (c.equal) {
      EXPECT_FALSE(b.After(a));
    }
  }
}

TEST(VersionTest, EqualIgnoresTheReleaseTip) {
  ScratchDir dir;
  dir.Write("v1.0.0.toml", "Version = \"v1.0.0\"\nDate = \"2024-01-01\"\n");
  // Only a loads the tip and b keeps an empty date, yet the two compare equal.
  Version a(1, 0, 0), b(1, 0, 0);
  ASSERT_FALSE(a.LoadReleaseTip(dir.str()));
  EXPECT_TRUE(a.Equal(b));
}

TEST(VersionTest, ZipNameTable) {
  struct Case {
    std::string name;
    std::string version, platform, arch, error;
  };
  // In the error rows, " .zip " is too short after trimming, and "a.zip" gets past length and
  // extension to fail the part count. ".ZIP" fails the case-sensitive extension test,
  // "velmor_v1.0.0_linux" has extension ".0_linux", and "amd_64" splits into a fifth part.
  const std::vector<Case> cases = {
      {PackageName("v1.0.0", "windows", "amd64"), "v1.0.0", "windows", "amd64", ""},
      {"  velmor_v2.3.4_linux_arm64.zip ", "v2.3.4", "linux", "arm64", ""},
      {" .zip ", "", "", "", "name too short"},
      {"a.zip", "", "", "", "name must be concatinated by 4 parts, but got:1"},
      {"velmor_v1.0.0_linux_amd64.tar", "", "", "", "only support zip format"},
      {"velmor_v1.0.0_linux_amd64.ZIP", "", "", "", "only support zip format"},
      {"velmor_v1.0.0_linux", "", "", "", "only support zip format"},
      {"velmor_v1.0.0_linux.zip", "", "", "", "name must be concatinated by 4 parts, but got:3"},
      {"velmor_v1.0.0_linux_amd_64.zip", "", "", "",
       "name must be concatinated by 4 parts, but got:5"},
      {"other_v1.0.0_linux_amd64.zip", "", "", "",
       "name must be begined by 'velmor', but got:other"},
      {"velmor_1.0.0_linux_amd64.zip", "", "", "", "version string isn't begin with 'v': 1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, platform, arch, err] = ParseVelmorZipName(c.name);
    EXPECT_EQ(err.Text(), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(v.String(), c.version);
    EXPECT_EQ(platform, c.platform);
    EXPECT_EQ(arch, c.arch);
  }
  EXPECT_EQ(PackageName("v1.0.0", "windows", "amd64"), "velmor_v1.0.0_windows_amd64.zip");
}

TEST(ReleaseTipTest, LoadsDateAndSummaryWithKeysInAnyCase) {
  ScratchDir dir;
  // Keys in lower and upper case are found by the case-insensitive fallback. Size must be an
  // integer but is not kept in the tip.
  dir.Write("v1.2.3.toml",
            "version = \"v1.2.3\"\nDATE = \"2024-05-01\"\nSummary = \"fixes\"\nSize = 12\n");
  Version v(1, 2, 3);
  EXPECT_FALSE(v.LoadReleaseTip(dir.str()));
  EXPECT_EQ(v.Date(), "2024-05-01");
  EXPECT_EQ(v.Summary(), "fixes");
}

TEST(ReleaseTipTest, FailuresLeaveTheTipUnchanged) {
  ScratchDir dir;
  struct Case {
    std::string file_text;  // empty: no file
    std::string error_prefix;
  };
  const std::string path = dir.str() + "/v1.0.0.toml";
  // Each row fails at a different stage: no file, a mismatched version, no Version key, invalid
  // TOML, and a Version of the wrong type.
  const std::vector<Case> cases = {
      {"", "release tip file doesn't exist:" + path},
      {"Version = \"v1.0.1\"\nDate = \"d\"\nSummary = \"s\"\n",
       "current velmor version is:v1.0.0, but v1.0.0.toml config is:v1.0.1"},
      {"Date = \"d\"\n", "current velmor version is:v1.0.0, but v1.0.0.toml config is:"},
      {"this is not toml {{{", "LoadReleaseTip failed:"},
      {"Version = 1\n", "LoadReleaseTip failed:key Version: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_text);
    // Clears the previous row's file; removing an absent file is not an error. A row with empty
    // text then tests the missing-file case.
    fs::remove(path);
    if (!c.file_text.empty()) dir.Write("v1.0.0.toml", c.file_text);
    Version v(1, 0, 0);
    base::Error err = v.LoadReleaseTip(dir.str());
    ASSERT_TRUE(err);
    // Only a prefix is compared, since the TOML parser's description and position follow it.
    EXPECT_EQ(err.Text().substr(0, c.error_prefix.size()), c.error_prefix) << err.Text();
    // A failed load must write neither date nor summary.
    EXPECT_TRUE(v.Date().empty());
    EXPECT_TRUE(v.Summary().empty());
  }
}

// Reference digest from one-shot SHA1 over the whole buffer, to check AddPlatform's streamed
// digest against.
std::string Sha1Hex(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(AddPlatformTest, RegistersDigestAndSizeAndReadsThePackageOnce) {
  ScratchDir dir;
  // Larger than one read buffer so the digest is fed in several pieces.
  std::string content(200000, 'x');
  // Every seventh byte is set from its index, so the content is not uniform.
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  const std::string name = "velmor_v1.0.0_linux_amd64.zip";
  dir.Write(name, content);

  Version v(1, 0, 0);
  // Nothing is registered before AddPlatform.
  EXPECT_FALSE(v.Platform("linux", "amd64").second);
  ASSERT_FALSE(v.AddPlatform(dir.str(), "linux", "amd64"));
  auto [info, found] = v.Platform("linux", "amd64");
  ASSERT_TRUE(found);
  // 200000 is the byte count summed over the reads.
  EXPECT_EQ(info, (FileInfo{name, Sha1Hex(content), 200000}));

  // A replaced package keeps its first registration: the file is not read again.
  dir.Write(name, "changed");
  // The pair is already registered, so the changed file is not hashed and the stored digest stays.
  EXPECT_FALSE(v.AddPlatform(dir.str(), "linux", "amd64"));
  EXPECT_EQ(v.Platform("linux", "amd64").first, info);
  fs::remove(fs::path(dir.str()) / name);
  // Even a deleted package is not an error, because the registered-pair check comes before stat.
  EXPECT_FALSE(v.AddPlatform(dir.str(), "linux", "amd64"));

  // Copies carry the registrations.
  Version copy = v;
  // The copy constructor snapshots the package map; arm64 was never registered on the source.
  EXPECT_TRUE(copy.Platform("linux", "amd64").second);
  EXPECT_FALSE(copy.Platform("linux", "arm64").second);
}

TEST(AddPlatformTest, MissingOrUnreadablePackage) {
  ScratchDir dir;
  Version v(1, 0, 0);
  std::string path = dir.str() + "/velmor_v1.0.0_darwin_arm64.zip";
  base::Error err = v.AddPlatform(dir.str(), "darwin", "arm64");
  // rfind(prefix, 0) == 0 is a starts-with test; the system's text for the error follows the
  // prefix.
  EXPECT_EQ(err.Text().rfind("the file " + path + " doesn't exist: stat " + path, 0), 0u)
      << err.Text();
  EXPECT_FALSE(v.Platform("darwin", "arm64").second);

  // A folder in the package's place opens but cannot be read.
  fs::create_directory(path);
  // stat and open succeed on a folder, so the failure comes from read.
  err = v.AddPlatform(dir.str(), "darwin", "arm64");
  EXPECT_EQ(err.Text().rfind("calc sha1 failed:read " + path, 0), 0u) << err.Text();
  // A failed registration leaves no entry.
  EXPECT_FALSE(v.Platform("darwin", "arm64").second);
}

TEST(AddPlatformTest, ConcurrentRegistrationsAgree) {
  ScratchDir dir;
  dir.Write("velmor_v2.0.0_linux_amd64.zip", "package");
  dir.Write("velmor_v2.0.0_linux_arm64.zip", "other package");
  Version v(2, 0, 0);
  std::vector<std::thread> threads;
  // Eight threads: odd indexes register amd64 and even ones arm64, so four threads race on each
  // pair.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      EXPECT_FALSE(v.AddPlatform(dir.str(), "linux", i % 2 ? "amd64" : "arm64"));
      // Lookups under the shared lock while other threads insert.
      v.Platform("linux", "amd64");
    });
  }
  for (auto& t : threads) t.join();
  // Whichever thread inserted first hashed the same file, so the digest is the same.
  EXPECT_EQ(v.Platform("linux", "amd64").first.Sha1, Sha1Hex("package"));
  // "other package" is 13 bytes.
  EXPECT_EQ(v.Platform("linux", "arm64").first.Size, 13);
}

TEST(PlatformInfoTest, JsonUsesTheFieldNames) {
  PlatformInfo info{"v1.0.0", "velmor_v1.0.0_windows_amd64.zip", "ab", 42, "2024-01-01", "s"};
  nlohmann::json j = info;
  // nlohmann::json's default object keeps keys sorted, so the dump lists fields alphabetically.
  EXPECT_EQ(j.dump(),
            R"({"Date":"2024-01-01","File":"velmor_v1.0.0_windows_amd64.zip","Sha1":"ab",)"
            R"("Size":42,"Summary":"s","Version":"v1.0.0"})");
  auto [back, err] = ParsePlatformInfo(j.dump());
  ASSERT_FALSE(err);
  EXPECT_EQ(back, info);

  // Keys match without regard to case, and absent keys leave their fields empty.
  auto [loose, err2] = ParsePlatformInfo(R"({"version":"v2.0.0","Size":7})");
  ASSERT_FALSE(err2);
  EXPECT_EQ(loose.Version, "v2.0.0");
  EXPECT_EQ(loose.Size, 7);
  EXPECT_TRUE(loose.File.empty());

  // Each of these fails: a string Size, a value that is not an object, and malformed JSON.
  EXPECT_TRUE(ParsePlatformInfo(R"({"Size":"seven"})").second);
  EXPECT_TRUE(ParsePlatformInfo("[1]").second);
  EXPECT_TRUE(ParsePlatformInfo("{").second);
}

TEST(ParseInt64Test, Table) {
  struct Case {
    std::string text;
    std::int64_t value;
    std::string error;
  };
  // Rows pin the int64 bounds, one past the maximum, and a leading "+". The syntax errors are a
  // leading blank, a bare sign and an exponent.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"+12", 12, ""},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"1e3", 0, "parsing \"1e3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = ParseInt64(c.text);
    EXPECT_EQ(err.Text(), c.error);
    // A failed parse yields 0.
    EXPECT_EQ(v, c.value);
  }
}

}  // namespace
}  // namespace velmor::env::version
