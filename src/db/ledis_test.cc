#include "db/ledis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/test_util.h"

namespace velmor::db {
namespace {

using testing::LogCapture;
using testing::MakeTempDir;
using testing::StoreFixture;

// Sends log lines to standard error, where death tests look for them.
void LogToStderr() {
  log::SetOutput({[](const log::Entry&, std::string_view line) { return log::WriteAll(2, line); }});
}

NewKeyFunc FixedKey(std::string key, int* calls) {
  return [key, calls]() {
    ++*calls;
    return std::pair<std::string, base::Error>(key, {});
  };
}

class PeerIdTest : public StoreFixture {};

TEST_F(PeerIdTest, StoredIdOfTwoBytesOrMoreIsKeptShorterIsReplaced) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* want;
    int key_calls;
  };
  const Case cases[] = {
      {nullptr, "new-key", 1},
      {"x", "new-key", 1},
      {"ab", "ab", 0},
      {"0f7c2d5e-1111-11ef-8000-0242ac120002", "0f7c2d5e-1111-11ef-8000-0242ac120002", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "nothing");
    ASSERT_FALSE(db_.Del({"PeerId"}).second);
    if (c.stored) {
      ASSERT_FALSE(db_.Set("PeerId", c.stored));
    }
    int calls = 0;
    EXPECT_EQ(LoadOrMakePeerId(ctx_, db_, FixedKey("new-key", &calls)), c.want);
    EXPECT_EQ(calls, c.key_calls);
    EXPECT_EQ(db_.Get("PeerId").first, c.want);
  }
}

TEST_F(PeerIdTest, UnsavableNewIdIsUsedAnyway) {
  LogCapture logs;
  store_->Close();
  int calls = 0;
  EXPECT_EQ(LoadOrMakePeerId(ctx_, db_, FixedKey("k-1", &calls)), "k-1");
  EXPECT_EQ(logs.Count("save PeerId failed"), 1);
  EXPECT_EQ(logs.Count("try to get PeerId"), 1);
}

TEST_F(PeerIdTest, KeyMakerFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NewKeyFunc failing = [] {
    return std::pair<std::string, base::Error>("", base::Error("no clock"));
  };
  EXPECT_EXIT(
      {
        LogToStderr();
        LoadOrMakePeerId(ctx_, db_, failing);
      },
      ::testing::ExitedWithCode(1), "generate new key failed:no clock");
}

TEST(LedisTest, OpeningAFolderInUseExitsWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = MakeTempDir();
  auto [held, err] = Store::Open(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EXIT(
      {
        LogToStderr();
        OpenLedisDB({}, dir);
      },
      ::testing::ExitedWithCode(1), "can't open leids.*error");
  held->Close();
  std::filesystem::remove_all(dir);
}

// The whole start-up and shutdown story of one store: readiness order, what
// the publishing hook sees (the application starts the overlay there, with
// the fixed peer id), and a restart.
TEST(LedisTest, InitOpensStoreFixesPeerIdAndReportsReadiness) {
  LogCapture logs;
  std::string dir = MakeTempDir();
  std::vector<std::string> events;
  int key_calls = 0;
  InitDeps deps;
  deps.dir = dir;
  deps.new_key = FixedKey("peer-1", &key_calls);
  deps.on_status = [&](std::string_view feature, std::string_view status) {
    events.push_back(std::string(feature) + "=" + std::string(status));
  };
  Opened published;
  deps.on_opened = [&](const Opened& opened) {
    events.push_back("opened");
    published = opened;
    // The store is usable by the time it is published.
    EXPECT_FALSE(opened.raw.Set("probe", "1"));
  };
  Opened opened = Init(deps);

  // What was opened is published, with the peer id fixed, before any
  // feature reports ready.
  EXPECT_EQ(events, (std::vector<std::string>{"RawStore=initing", "GetPeerId=initing", "opened",
                                              "GetPeerId=ready", "RawStore=ready"}));
  EXPECT_EQ(published.peer_id, "peer-1");
  EXPECT_EQ(opened.peer_id, "peer-1");
  EXPECT_EQ(published.store, opened.store);
  EXPECT_EQ(key_calls, 1);
  EXPECT_EQ(logs.Count("local peerId: peer-1"), 1);
  EXPECT_EQ(opened.raw.Get("PeerId").first, "peer-1");
  // Database 1 is a separate key space of the same store.
  EXPECT_EQ(opened.raw.Index(), 0);
  EXPECT_EQ(opened.cache.Index(), 1);
  EXPECT_EQ(opened.cache.Get("PeerId").first, "");

  CloseLedisDB(opened.store);
  EXPECT_EQ(opened.raw.Get("PeerId").second.Text(), "store is closed");
  EXPECT_EQ(published.cache.Get("probe").second.Text(), "store is closed");
  CloseLedisDB(opened.store);  // closing twice is harmless
  CloseLedisDB(nullptr);

  // The id survives a restart: no new key is made.
  Opened again = Init(InitDeps{{}, dir, FixedKey("peer-2", &key_calls), {}, {}});
  EXPECT_EQ(again.peer_id, "peer-1");
  EXPECT_EQ(key_calls, 1);
  CloseLedisDB(again.store);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::db
