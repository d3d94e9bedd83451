// Tests of the feature readiness registry.
#include "env/life.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "log/test_util.h"

namespace velmor::env {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// These are the same four names Init registers in env::Life.
const std::vector<std::string> kFeatures = {"RawStore", "GetPeerId", "Pubsub", "Repair"};

class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput({captured_.Output()});
    registry_.AddNeedInitFeatures(kFeatures);
  }
  void TearDown() override { log::SetOutput({log::Stdout}); }

  // The store start-up: three features, ready in reverse order at its end.
  void StoreStart() {
    // The scopes are built in declaration order and destroyed in reverse, so Pubsub turns "ready"
    // first and RawStore last. Repair is left "uninit".
    FeatureInitScope raw(registry_, "RawStore");
    FeatureInitScope peer(registry_, "GetPeerId");
    FeatureInitScope pubsub(registry_, "Pubsub");
  }

  log::testing::Captured captured_;
  life registry_;
};

TEST_F(LifeTest, ReadinessThroughStartUp) {
  EXPECT_EQ(registry_.Len(), 4u);
  // A fresh registry holds only "uninit" entries: not ready, and no names listed.
  auto [ready, names] = registry_.IsReady();
  EXPECT_FALSE(ready);
  EXPECT_THAT(names, IsEmpty());

  StoreStart();
  std::tie(ready, names) = registry_.IsReady();
  EXPECT_FALSE(ready);
  EXPECT_THAT(names, UnorderedElementsAre("RawStore", "GetPeerId", "Pubsub"));
  // Repair, untouched by StoreStart, is what keeps IsReady false here.
  EXPECT_EQ(registry_.Snapshot().at("Repair"), "uninit");

  { FeatureInitScope repair(registry_, "Repair"); }
  std::tie(ready, names) = registry_.IsReady();
  EXPECT_TRUE(ready);
  EXPECT_EQ(names.size(), 4u);
}

// Six lines are expected: three "initing" moves in construction order, then three "ready" moves in
// reverse. The field order in each line is name, newStatus, oldStatus, and "[I]" marks the info
// level.
TEST_F(LifeTest, StatusChangesAreLoggedInOrder) {
  StoreStart();
  std::vector<std::string> lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 6u);
  const char* expected[] = {
      "{name:RawStore, newStatus:initing, oldStatus:uninit}",
      "{name:GetPeerId, newStatus:initing, oldStatus:uninit}",
      "{name:Pubsub, newStatus:initing, oldStatus:uninit}",
      "{name:Pubsub, newStatus:ready, oldStatus:initing}",
      "{name:GetPeerId, newStatus:ready, oldStatus:initing}",
      "{name:RawStore, newStatus:ready, oldStatus:initing}",
  };
  for (std::size_t i = 0; i < lines.size(); i++) {
    EXPECT_THAT(lines[i], HasSubstr("change life status " + std::string(expected[i])));
    EXPECT_THAT(lines[i], HasSubstr("[I]"));
  }
}

// An unknown name logs nothing and is not registered. The ready list follows the order of the
// names given, whichever position the unknown one takes.
TEST_F(LifeTest, UnregisteredNamesAreIgnoredAndNeverReady) {
  registry_.ChangeStatus("Unknown", "ready");
  EXPECT_THAT(captured_.Lines(), IsEmpty());
  EXPECT_EQ(registry_.Len(), 4u);
  EXPECT_EQ(registry_.Snapshot().count("Unknown"), 0u);

  registry_.ChangeStatus("RawStore", "ready");
  auto [ready, names] = registry_.IsReady({"RawStore", "Unknown"});
  EXPECT_FALSE(ready);
  EXPECT_THAT(names, ElementsAre("RawStore"));
  std::tie(ready, names) = registry_.IsReady({"Unknown", "RawStore"});
  EXPECT_THAT(names, ElementsAre("RawStore"));
  std::tie(ready, names) = registry_.IsReady({"RawStore"});
  EXPECT_TRUE(ready);
}

// "Ready" differs from "ready" in case, so it does not count. Registering the name again resets it
// to "uninit".
TEST_F(LifeTest, OnlyTheExactTextReadyCounts) {
  registry_.ChangeStatus("Pubsub", "Ready");
  EXPECT_FALSE(registry_.IsReady({"Pubsub"}).first);
  registry_.AddNeedInitFeatures({"Pubsub"});
  EXPECT_EQ(registry_.Snapshot().at("Pubsub"), "uninit");
}

// The destructor runs during stack unwinding, so Repair reads "ready" even though its step threw.
TEST_F(LifeTest, ScopeEndingByAnExceptionStillMarksReady) {
  try {
    FeatureInitScope scope(registry_, "Repair");
    EXPECT_EQ(registry_.Snapshot().at("Repair"), "initing");
    throw std::runtime_error("replication failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(registry_.Snapshot().at("Repair"), "ready");
}

// One thread alternates statuses while this one reads. Each read holds the shared lock, so it sees
// at most four names and a count of four throughout.
TEST_F(LifeTest, ReadersAndWritersRunTogether) {
  std::thread writer([&] {
    for (int i = 0; i < 200; i++)
      registry_.ChangeStatus(kFeatures[i % 4], i % 2 ? "ready" : "initing");
  });
  for (int i = 0; i < 200; i++) {
    auto [ready, names] = registry_.IsReady();
    EXPECT_LE(names.size(), 4u);
    EXPECT_EQ(registry_.Len(), 4u);
  }
  writer.join();
}

}  // namespace
}  // namespace velmor::env
