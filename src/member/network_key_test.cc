/*
 * Tests which texts parse as a key, that formatting round-trips, and the kept file's creation,
 * permission bits, reuse and refusal when damaged.
 */
#include "member/network_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/test_util.h"

namespace velmor::member {
namespace {

TEST(NetworkKeyTest, ParsesOnlySixtyFourHexDigits) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // Each case pairs a text with whether it parses; every failing case must carry the one fixed
  // message.
  const Case cases[] = {
      {good, true},
      {"  " + std::string(64, 'F') + "\n", true},  // blanks around, upper case
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"open", false},  // the open network is the caller's choice, not a key
      {"", false},
  };
  for (const auto& c : cases) {
    auto [raw, err] = ParseNetworkKey(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(raw.size(), kNetworkKeyBytes);
    } else {
      EXPECT_EQ(err.Text(), "NetworkKey must be 64 hexadecimal digits or \"open\"");
    }
  }
  auto [raw, err] = ParseNetworkKey(good);
  // 64 lower-case digits round-trip exactly; an upper-case input would come back in lower case.
  EXPECT_EQ(FormatNetworkKey(raw), good);
}

TEST(NetworkKeyTest, KeptFileIsMadeOnceOwnerOnlyAndNeverReplaced) {
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "network_key").string();
  auto [first, err] = LoadOrCreateNetworkKey(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first.size(), kNetworkKeyBytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadOrCreateNetworkKey(path).first, first);
  // A fresh key differs from the kept one, while the second load returned the kept key, so that
  // load read the file.
  EXPECT_NE(NewNetworkKey().first, first);

  // A damaged file is reported, not silently replaced by a new network.
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  // The file exists, so no new key is made; the parse failure comes back wrapped with the file's
  // path.
  auto [raw, bad] = LoadOrCreateNetworkKey(path);
  EXPECT_TRUE(bad);
  EXPECT_NE(bad.Text().find("does not hold a key"), std::string::npos) << bad.Text();
  EXPECT_EQ(raw, "");
}

}  // namespace
}  // namespace velmor::member
