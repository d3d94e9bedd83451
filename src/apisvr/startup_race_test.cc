// The web server serves while the node starts: RPC calls (over HTTP and
// WebSocket) and a file route sent in a loop from other threads, before,
// during and after the store's start-up, are answered "not ready" until
// every start-up feature is ready and served from the store afterwards;
// none of them reads the node's parts while the start-up writes them.
#include "biz/drive.h"
#include "apisvr/web_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apisvr/not_ready.h"
#include "base/test_util.h"
#include "biz/user_token.h"
#include "db/ledis.h"
#include "env/config.h"
#include "env/life.h"
#include "hprose/test_util.h"
#include "http/test_support.h"

namespace velmor::apisvr {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

// What one kind of request got back, from the thread that sends it.
struct Tally {
  std::atomic<int> not_ready{0};
  std::atomic<int> served{0};
};

class StartUpRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.HTTPAddr = "127.0.0.1";
    config_.HTTPPort = 0;
    life_.AddNeedInitFeatures({std::string(env::kFeatureRawStore),
                               std::string(env::kFeatureGetPeerId),
                               std::string(env::kFeaturePubsub),
                               std::string(env::kFeatureRepair)});
    node_->config = &config_;
    node_->life = &life_;
    node_->folders = env::Folders::Under(dir_.str());
    std::filesystem::create_directories(node_->folders.db_data);
    node_->accounts = biz::Accounts::New("startup-race-test-signing-key", "velmor");
    node_->uploads = std::make_shared<biz::UploadManager>(node_->folders.upload,
                                                          node_->folders.upload + "/tmp");
    ASSERT_FALSE(server_.Start());
    token_ = biz::MakeUserToken(*node_, node_->ctx, "user-1").first;
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    stop_ = true;
    for (auto& t : senders_) t.join();
    server_.Stop();
    db::CloseLedisDB(node_->store);
  }

  // The store's start-up and the network bring-up as the application runs
  // them, on this thread: the handle is filled before the features report
  // ready (no overlay node is started here).
  void StartNode() {
    db::InitDeps deps;
    deps.ctx = node_->ctx;
    deps.dir = node_->folders.db_data;
    deps.new_key = [] { return std::pair<std::string, base::Error>("peer-1", {}); };
    deps.on_status = [this](std::string_view feature, std::string_view status) {
      life_.ChangeStatus(feature, status);
    };
    deps.on_opened = [this](const db::Opened& opened) {
      env::FeatureInitScope pubsub(life_, std::string(env::kFeaturePubsub));
      node::SetStoreParts(*node_, opened);
    };
    db::Init(deps);
    env::FeatureInitScope repair(life_, std::string(env::kFeatureRepair));
  }

  // Sends requests with `send` in a loop on a thread of its own until the
  // test ends. `send` answers whether the answer was "not ready" (true),
  // served (false); anything else is recorded as a failure.
  void Loop(Tally& tally, std::function<std::pair<bool, std::string>()> send) {
    senders_.emplace_back([this, &tally, send = std::move(send)] {
      while (!stop_) {
        bool after_start = started_;
        auto [not_ready, unexpected] = send();
        std::lock_guard lock(mu_);
        if (!unexpected.empty()) {
          failures_.push_back(unexpected);
        } else if (not_ready && after_start) {
          failures_.push_back("not ready after the start-up ended");
        } else {
          ++(not_ready ? tally.not_ready : tally.served);
        }
      }
    });
  }

  std::string Post(const std::string& path, const std::string& body) {
    http::testing::RawClient client(server_.Port());
    client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.ReadUntilClosed(10s);
  }
  std::string Get(const std::string& target) {
    http::testing::RawClient client(server_.Port());
    client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.ReadUntilClosed(10s);
  }

  // An RPC call that reads the store: the resource of a key the user does
  // not own.
  std::string ResourceCall() const {
    return "Cs16\"GetResourceByKey\"a3{" + hprose::S(token_) + hprose::S("push-1") +
           hprose::S("no-such-resource") + "}z";
  }

  base::testing::TempDir dir_;
  env::config config_;
  env::life life_;
  biz::DrivePtr node_ = std::make_shared<biz::Drive>();
  WebServer server_{node_};
  std::string token_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};  // the start-up has ended
  std::vector<std::thread> senders_;
  std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_
};

TEST_F(StartUpRaceTest, CallsAndFileRoutesAnswerNotReadyUntilTheNodeIsUpThenServe) {
  Tally http_rpc, ws_rpc, download;

  Loop(http_rpc, [&]() -> std::pair<bool, std::string> {
    std::string got = Post("/api/wsrpc", ResourceCall());
    int status = http::testing::StatusOf(got);
    if (status == kNotReadyStatus && got.find(kNotReady) != std::string::npos) return {true, ""};
    if (status == 200 && got.find("\r\n\r\nR") != std::string::npos) return {false, ""};
    return {false, "RPC over HTTP: " + got};
  });

  Loop(ws_rpc, [&]() -> std::pair<bool, std::string> {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_.Port()}, ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(server_.Port()), "/api/wsrpc", ec);
    if (ec) return {false, "WebSocket connect: " + ec.message()};
    ws.binary(true);
    std::string reply;
    for (int i = 0; i < 4 && !ec; i++) {  // a few calls per connection
      ws.write(asio::buffer("0001" + ResourceCall()), ec);
      beast::flat_buffer buffer;
      if (!ec) ws.read(buffer, ec);
      reply = beast::buffers_to_string(buffer.data());
      if (reply.substr(4) == hprose::ErrorReply(kNotReady)) break;
    }
    ws.next_layer().close(ec);
    if (reply.substr(4) == hprose::ErrorReply(kNotReady)) return {true, ""};
    if (reply.rfind("0001R", 0) == 0) return {false, ""};
    return {false, "RPC over WebSocket: " + reply};
  });

  Loop(download, [&]() -> std::pair<bool, std::string> {
    std::string got = Get("/api/file?t=" + token_ + "&h=0123abcd&n=a.txt");
    int status = http::testing::StatusOf(got);
    if (status == kNotReadyStatus && got.find(kNotReady) != std::string::npos) return {true, ""};
    if (status == 200 && got.find("can't find the file:a.txt") != std::string::npos) {
      return {false, ""};
    }
    return {false, "file route: " + got};
  });

  auto each = [&](auto count) {
    return count(http_rpc) >= 3 && count(ws_rpc) >= 3 && count(download) >= 3;
  };
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return each([](Tally& t) { return t.not_ready.load(); }); }));
  // The life route answers throughout.
  EXPECT_NE(Get("/api/life").find(R"({"AllReady":false,"ReadyParts":null,"NumParts":4})"),
            std::string::npos);

  StartNode();
  started_ = true;
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return each([](Tally& t) { return t.served.load(); }); }));
  stop_ = true;
  for (auto& t : senders_) t.join();
  senders_.clear();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " failures, the first: " << failures_[0];
}

}  // namespace
}  // namespace velmor::apisvr
