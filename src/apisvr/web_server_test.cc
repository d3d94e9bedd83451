// The node's web server as it serves: the real router (NewRouter) and the
// server of web_server.cc, driven over 127.0.0.1 with curl and raw
// requests: two nodes side by side, the route table and filter order, the
// site check over HTTP and WebSocket, and long polls that clients abandon.
#include "biz/drive.h"
#include "apisvr/web_server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/test_support.h"
#include "env/config.h"
#include "env/life.h"
#include "env/paths.h"

namespace velmor::apisvr {
namespace {

using namespace std::chrono_literals;
using http::testing::Curl;
using http::testing::RawClient;
using http::testing::StatusOf;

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
  biz::DrivePtr node = std::make_shared<biz::Drive>();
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

  // The RPC endpoint answers from its own node's settings (once ready).
  b.life.ChangeStatus("RawStore", "ready");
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

// A node over an application folder of its own: the interface files in
// "web", a static folder, and the node's settings.
class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.node->folders = env::Folders::Under(app_.path().string());
    node_.life.ChangeStatus("RawStore", "ready");
    app_.Write("web/index.html", "<html>index</html>");
    app_.Write("web/js/app.js", "app()");
    app_.Write("web/static/s.css", "from the views folder");
    app_.Write("static/s.css", "body{}");
    node_.config.ViewsPath = "web";
  }
  void TearDown() override { node_.server.Stop(); }

  void Start() {
    ASSERT_FALSE(node_.server.Start());
    port_ = std::to_string(node_.server.Port());
  }

  // One request on a fresh connection; answers what came back.
  std::string Send(const std::string& head, const std::string& body = "",
                   const std::string& local_address = "127.0.0.1") {
    RawClient client(node_.server.Port(), local_address);
    client.Send(head + "Content-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
    return client.ReadUntilClosed(5s);
  }
  std::string Own() const { return "127.0.0.1:" + port_; }

  http::testing::TempDir app_;
  TestNode node_{/*official=*/false};
  std::string port_;
};

// Every route's method and path, and the order: static folders, then the
// interface-file filter (GET outside /api), then the routes.
TEST_F(NodeServerTest, ServesEveryRouteInItsPlace) {
  Start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // found in the answer
  };
  const Case cases[] = {
      {"GET", "/api/life", 200, R"("NumParts":1)"},
      {"HEAD", "/api/life", 200, ""},
      // The file routes answer; without a token they say why in "Error".
      {"GET", "/api/file", 200, R"("Error")"},
      {"GET", "/api/file/chunk/upload", 200, R"("Error")"},
      {"POST", "/api/file/chunk/upload", 200, R"("Error")"},
      {"GET", "/api/version/report", 501, "/api/version/report"},
      {"GET", "/api/version/detect", 501, "/api/version/detect"},
      {"GET", "/api/version/releaseInfo", 501, "/api/version/releaseInfo"},
      {"GET", "/api/version/download", 501, "/api/version/download"},
      {"POST", "/api/file", 404, "404 page not found"},
      {"POST", "/api/life", 404, "404 page not found"},
      {"DELETE", "/api/file/chunk/upload", 404, "404 page not found"},
      {"GET", "/api/unknown", 404, "404 page not found"},
      {"GET", "/api/wsrpc", 200, "IsOfficialPeer"},
      {"OPTIONS", "/api/wsrpc", 200, "Access-Control-Allow-Origin: *"},
      {"PUT", "/api/wsrpc", 400, "Bad Request"},
      {"GET", "/loading", 200, "<html>index</html>"},
      {"GET", "/js/app.js", 200, "app()"},
      {"GET", "/static/s.css", 200, "body{}"},
      {"POST", "/loading", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    std::string got =
        Send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: " + Own() + "\r\n");
    EXPECT_EQ(StatusOf(got), c.status) << c.method << " " << c.target << "\n" << got;
    EXPECT_NE(got.find(c.body), std::string::npos) << c.method << " " << c.target << "\n" << got;
  }
  // UI pages, static files and API answers all carry the security headers.
  for (const char* target : {"/loading", "/static/s.css", "/api/life", "/api/unknown"}) {
    std::string got = Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: " + Own() + "\r\n");
    EXPECT_NE(got.find("Content-Security-Policy: default-src 'self'; script-src 'self';"),
              std::string::npos) << target << "\n" << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << target;
  }
  // A body that no route takes is refused before it is sent.
  RawClient big(node_.server.Port());
  big.Send("POST /api/nothing HTTP/1.1\r\nHost: " + Own() + "\r\nContent-Length: 60000000\r\n\r\n");
  EXPECT_EQ(StatusOf(big.ReadUntilClosed(5s)), 404);
}

// DNS rebinding (a foreign Host) and pages of other sites (a foreign
// Origin) are refused everywhere, WebSocket upgrades included, before
// anything is served; the node's own site and programs without Origin pass.
TEST_F(NodeServerTest, RefusesOtherSitesOverHttpAndWebSocket) {
  node_.config.HTTPAllowedHosts = {"drive.home.example"};
  Start();
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string evil = "evil.example:" + port_;
  struct Case {
    std::string what;
    std::string request;  // request line and fields, without the blank line
    int status;
  };
  std::vector<Case> cases;
  for (const char* target :
       {"POST /api/wsrpc", "GET /api/life", "GET /loading", "GET /static/s.css"}) {
    std::string line = std::string(target) + " HTTP/1.1\r\n";
    cases.push_back({std::string(target) + " own", line + "Host: " + Own() + "\r\n", 0});
    cases.push_back({std::string(target) + " rebound",
                     line + "Host: " + evil + "\r\nOrigin: http://" + evil + "\r\n", 403});
    cases.push_back(
        {std::string(target) + " rebound, no Origin", line + "Host: " + evil + "\r\n", 403});
    cases.push_back({std::string(target) + " foreign Origin",
                     line + "Host: " + Own() + "\r\nOrigin: http://" + evil + "\r\n", 403});
    cases.push_back({std::string(target) + " other scheme",
                     line + "Host: " + Own() + "\r\nOrigin: https://" + Own() + "\r\n", 403});
  }
  const std::string ws = "GET /api/wsrpc HTTP/1.1\r\n" + upgrade;
  cases.push_back(
      {"WebSocket own", ws + "Host: " + Own() + "\r\nOrigin: http://" + Own() + "\r\n", 101});
  cases.push_back(
      {"WebSocket localhost",
       ws + "Host: localhost:" + port_ + "\r\nOrigin: http://localhost:" + port_ + "\r\n", 101});
  cases.push_back({"WebSocket foreign Origin",
                   ws + "Host: " + Own() + "\r\nOrigin: http://" + evil + "\r\n", 403});
  cases.push_back(
      {"WebSocket rebound", ws + "Host: " + evil + "\r\nOrigin: http://" + evil + "\r\n", 403});
  cases.push_back(
      {"WebSocket other port", ws + "Host: " + Own() + "\r\nOrigin: http://127.0.0.1:1\r\n", 403});
  cases.push_back({"allowed host name",
                   "GET /api/life HTTP/1.1\r\nHost: drive.home.example:" + port_ +
                       "\r\nOrigin: http://drive.home.example:" + port_ + "\r\n",
                   200});
  cases.push_back({"absolute form, foreign",
                   "GET http://" + evil + "/api/life HTTP/1.1\r\nHost: " + Own() + "\r\n", 403});
  cases.push_back({"absolute form, own",
                   "GET http://" + Own() + "/api/life HTTP/1.1\r\nHost: " + Own() + "\r\n", 200});

  for (const auto& c : cases) {
    RawClient client(node_.server.Port());
    client.Send(c.request + "\r\n");
    std::string got = client.ReadSome(5s);
    int status = StatusOf(got);
    if (c.status == 0) {
      EXPECT_TRUE(status == 200 || status == 501) << c.what << "\n" << got;
    } else {
      EXPECT_EQ(status, c.status) << c.what << "\n" << got;
    }
    if (c.status == 403) {
      EXPECT_EQ(got.find("Access-Control-Allow"), std::string::npos) << c.what;
    }
  }
  // The RPC endpoint grants its own site, and only it, the right to read.
  std::string own =
      Send("POST /api/wsrpc HTTP/1.1\r\nHost: " + Own() + "\r\nOrigin: http://" + Own() + "\r\n",
           R"(Cs14"IsOfficialPeer"z)");
  EXPECT_NE(own.find("Access-Control-Allow-Origin: http://" + Own()), std::string::npos) << own;
}

// The long-poll of a push topic: "tip" with a client id of its own.
std::string PollBody(int n) {
  std::string id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                   std::to_string(n);
  return "Cs3\"tip\"a1{s36\"" + id + "\"}z";
}

// Waiting long polls hold no thread and are bounded per client address and
// in all; a client that goes away gives its place back at once.
TEST_F(NodeServerTest, AbandonedLongPollsGiveBackTheirPlaces) {
  node_.config.RPCMaxWaitingPerClient = 4;
  node_.config.RPCMaxWaiting = 6;
  Start();
  int next_id = 0;
  auto poll = [&](const std::string& from) {
    auto client = std::make_unique<RawClient>(node_.server.Port(), from);
    std::string body = PollBody(next_id++);
    client->Send("POST /api/wsrpc HTTP/1.1\r\nHost: " + Own() +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client;
  };
  auto waits = [](RawClient& client) { return client.ReadSome(300ms).empty(); };

  std::vector<std::unique_ptr<RawClient>> polls;
  for (int i = 0; i < 4; i++) {
    polls.push_back(poll("127.0.0.1"));
    EXPECT_TRUE(waits(*polls.back())) << "poll " << i;
  }
  auto refused = poll("127.0.0.1");
  std::string answer = refused->ReadSome(5s);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("too many waiting calls"), std::string::npos);
  for (int i = 0; i < 2; i++) {
    polls.push_back(poll("127.0.0.2"));
    EXPECT_TRUE(waits(*polls.back()));
  }
  EXPECT_EQ(StatusOf(poll("127.0.0.3")->ReadSome(5s)), 503) << "the bound in all";
  EXPECT_EQ(Curl({"http://" + Own() + "/api/life"}).status, 200) << "the node keeps answering";

  // Abandoned polls end at once: their places are free again.
  for (std::size_t i = 0; i < polls.size(); i++) polls[i]->Close(/*reset=*/i % 2 == 0);
  polls.clear();
  for (int attempt = 0; attempt < 100 && polls.size() < 4; attempt++) {
    auto client = poll("127.0.0.1");
    if (waits(*client)) {
      polls.push_back(std::move(client));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(polls.size(), 4u);
}

}  // namespace
}  // namespace velmor::apisvr
