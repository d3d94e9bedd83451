// Two web servers of two nodes in one process, driven by curl on 127.0.0.1:
// each answers from its own node's settings and readiness registry.
#include "apisvr/web_server.h"

#include <gtest/gtest.h>

#include <string>

#include "apisvr/http/test_support.h"
#include "env/config.h"
#include "env/life.h"

namespace velmor::apisvr {
namespace {

using http::testing::Curl;

// A node handle with its own settings (loopback, any free port) and
// readiness registry, and its web server.
struct TestNode {
  explicit TestNode(bool official) {
    config.HTTPAddr = "127.0.0.1";
    config.HTTPPort = 0;
    config.IsOfficialPeer = official;
    node->config = &config;
    node->life = &life;
    life.AddNeedInitFeatures({"RawStore"});
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
  }

  env::config config;
  env::life life;
  node::NodePtr node = std::make_shared<node::Node>();
  WebServer server{node};
};

TEST(WebServerTest, TwoNodesServeSideBySide) {
  TestNode a(/*official=*/true);
  TestNode b(/*official=*/false);
  ASSERT_FALSE(a.server.Start());
  ASSERT_FALSE(b.server.Start());
  ASSERT_NE(a.server.Port(), 0);
  ASSERT_NE(a.server.Port(), b.server.Port());
  EXPECT_TRUE(a.server.Start()) << "a running server must not start twice";

  a.life.ChangeStatus("RawStore", "ready");
  EXPECT_EQ(Curl({a.Url("/api/life")}).body,
            R"({"AllReady":true,"ReadyParts":["RawStore"],"NumParts":1})");
  EXPECT_EQ(Curl({b.Url("/api/life")}).body,
            R"({"AllReady":false,"ReadyParts":null,"NumParts":1})");

  // The RPC endpoint answers from its own node's settings.
  const std::string call = R"(Cs14"IsOfficialPeer"z)";
  EXPECT_EQ(Curl({"--data-binary", call, a.Url("/api/wsrpc")}).body, "Ra2{te}z");
  EXPECT_EQ(Curl({"--data-binary", call, b.Url("/api/wsrpc")}).body, "Ra2{fe}z");

  // Stopping one leaves the other serving.
  std::string a_url = a.Url("/api/life");
  a.server.Stop();
  EXPECT_EQ(a.server.Port(), 0);
  EXPECT_NE(Curl({a_url}).exit_code, 0);
  EXPECT_EQ(Curl({b.Url("/api/life")}).status, 200);
  a.server.Stop();  // stopping twice is harmless
}

}  // namespace
}  // namespace velmor::apisvr
