// Two node handles over two store folders live side by side in one process:
// nothing about a node is kept outside its handle.
#include "node/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/ledis.h"
#include "db/test_util.h"
#include "env/life.h"

namespace velmor::node {
namespace {

// One node's store folder, readiness registry and handle.
struct TestNode {
  explicit TestNode(std::string key) : key(std::move(key)), dir(db::testing::MakeTempDir()) {
    node->life = &life;
    life.AddNeedInitFeatures({"RawStore", "GetPeerId"});
  }
  ~TestNode() {
    db::CloseLedisDB(node->store);
    std::filesystem::remove_all(dir);
  }

  // Starts the store as the application does (without the overlay node):
  // the handle is filled before the features report ready. A restart over
  // the same folder is allowed.
  void Start() {
    db::CloseLedisDB(node->store);
    db::InitDeps deps;
    deps.ctx = node->ctx;
    deps.dir = dir;
    deps.new_key = [k = key] { return std::pair<std::string, base::Error>(k, {}); };
    deps.on_status = [this](std::string_view feature, std::string_view status) {
      life.ChangeStatus(feature, status);
    };
    deps.on_opened = [this](const db::Opened& opened) {
      EXPECT_FALSE(life.IsReady({"RawStore"}).first);
      EXPECT_FALSE(Ready(*node));
      SetStoreParts(*node, opened);
    };
    db::Init(deps);
  }

  std::string key;
  std::string dir;
  env::life life;
  NodePtr node = std::make_shared<Node>();
};

TEST(TwoNodesTest, EachNodeHasItsOwnStorePeerIdAndReadiness) {
  TestNode a("peer-a");
  TestNode b("peer-b");

  a.Start();
  EXPECT_TRUE(a.life.IsReady().first);
  EXPECT_TRUE(Ready(*a.node));
  EXPECT_FALSE(b.life.IsReady().first);
  EXPECT_FALSE(Ready(*b.node));
  b.Start();
  EXPECT_TRUE(b.life.IsReady().first);

  EXPECT_EQ(a.node->peer_id, "peer-a");
  EXPECT_EQ(b.node->peer_id, "peer-b");
  EXPECT_NE(a.node->store, b.node->store);

  // Writes to one node are not seen in the other, in either database.
  ASSERT_FALSE(a.node->raw.Set("k", "from-a"));
  ASSERT_FALSE(a.node->cache.Set("c", "from-a"));
  EXPECT_EQ(b.node->raw.Get("k").first, "");
  EXPECT_EQ(b.node->cache.Get("c").first, "");
  EXPECT_EQ(b.node->raw.Get("PeerId").first, "peer-b");

  // Closing one store leaves the other working.
  db::CloseLedisDB(a.node->store);
  EXPECT_EQ(a.node->raw.Get("k").second.Text(), "store is closed");
  EXPECT_FALSE(b.node->raw.Set("k", "from-b"));
  EXPECT_EQ(b.node->raw.Get("k").first, "from-b");

  // Restarting one node reads its own stored id back (no new key is taken),
  // whatever the other one holds.
  a.key = "unused-new-key";
  a.Start();
  EXPECT_EQ(a.node->peer_id, "peer-a");
  EXPECT_EQ(a.node->raw.Get("k").first, "from-a");
  EXPECT_EQ(b.node->peer_id, "peer-b");
}

}  // namespace
}  // namespace velmor::node
