// The RPC endpoint's waiting calls (push polls) over a real server on
// 127.0.0.1: answered by a push or ended by their client leaving, and
// bounded over WebSocket as over HTTP.
#include "biz/drive.h"
#include "apisvr/websocket_rpc.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/test_util.h"
#include "hprose/test_util.h"
#include "http/router.h"
#include "http/server.h"
#include "http/test_support.h"
#include "env/config.h"

namespace velmor::apisvr {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

std::string PollBody(const std::string& id) {
  return "Cs3\"tip\"a1{" + hprose::S(id) + "}z";
}

using base::testing::Eventually;

class WaitingCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_->config = &config_;
    rpc_ = NewWebSocketRPC(node_->ctx, std::make_shared<RPCMethods>(node_), {2, 4});
    auto router = std::make_shared<http::Router>();
    router->Handle("/api/wsrpc",
                   [rpc = rpc_](http::Request& q, http::Response& r) { rpc->ServeHttp(q, r); });
    http::ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    server_ = std::make_unique<http::Server>(settings, http::RouterHandler(router));
    server_->SetWebSocketHandler(
        "/api/wsrpc", [rpc = rpc_](http::Request q, std::unique_ptr<http::WebSocketStream> ws) {
          rpc->ServeWebSocket(q, std::move(ws));
        });
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<http::testing::RawClient> Poll(const std::string& id) {
    auto client = std::make_unique<http::testing::RawClient>(server_->Port());
    std::string body = PollBody(id);
    client->Send("POST /api/wsrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return client;
  }

  env::config config_;
  biz::DrivePtr node_ = std::make_shared<biz::Drive>();
  std::shared_ptr<webSocketRPC> rpc_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(WaitingCallsTest, HttpPollIsAnsweredByAPushOrEndsWithItsClient) {
  auto& hub = rpc_->Service().push();
  auto answered = Poll("client-a");
  ASSERT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 1; }));
  EXPECT_EQ(hub.Push("tip", hprose::Value("hi"), {"client-a"}), 1u);
  std::string got = answered->ReadSome(5s);
  EXPECT_NE(got.find("\r\n\r\nRs2\"hi\"z"), std::string::npos) << got;
  EXPECT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 0; }));

  auto abandoned = Poll("client-b");
  ASSERT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 1; }));
  abandoned->Close();
  EXPECT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 0; }));
}

TEST_F(WaitingCallsTest, WebSocketPollsAreBoundedAndEndWithTheConnection) {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake("127.0.0.1:" + std::to_string(server_->Port()), "/api/wsrpc");
  ws.binary(true);
  for (const char* id : {"0001", "0002", "0003"}) {
    ws.write(asio::buffer(std::string(id) + PollBody(std::string("ws-") + id)));
  }
  // Two wait; the third is answered at once with an error.
  beast::flat_buffer buffer;
  ws.read(buffer);
  std::string reply = beast::buffers_to_string(buffer.data());
  EXPECT_EQ(reply.substr(4), hprose::ErrorReply(kTooManyWaiting)) << reply;
  EXPECT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 2; }));

  ws.next_layer().close();
  EXPECT_TRUE(Eventually([&] { return rpc_->WaitingCalls() == 0; }));
}

// A client that sends calls faster than they run waits: at most eight run
// at once per connection, and every call is still answered. The calls are
// let go one at a time: each one that ends lets exactly one more start, so
// eight keep running until fewer than eight are left. Without the bound
// every call sent would be running, and "eight running" would not hold
// after the first call ended.
TEST_F(WaitingCallsTest, WebSocketCallsRunningAtOnceAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, ended = 0, let_go = 0;
  rpc_->Service().AddFunction("Block", [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait_for(lock, 20s, [&] { return let_go > 0; });
    --let_go;
    --running;
    ++ended;
    return std::string("done");
  });
  auto counts = [&] {
    std::lock_guard lock(mu);
    return std::make_pair(running, ended);
  };
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake("127.0.0.1:" + std::to_string(server_->Port()), "/api/wsrpc");
  ws.binary(true);
  constexpr int kCalls = 20;
  constexpr int kBound = 8;
  for (int i = 0; i < kCalls; i++) {
    char id[5];
    std::snprintf(id, sizeof id, "%04d", i);
    ws.write(asio::buffer(std::string(id) + "Cs5\"Block\"z"));
  }
  ASSERT_TRUE(Eventually([&] { return counts() == std::make_pair(kBound, 0); }));
  for (int n = 1; n <= kCalls; n++) {
    {
      std::lock_guard lock(mu);
      ++let_go;
      cv.notify_all();
    }
    auto want = std::make_pair(std::min(kBound, kCalls - n), n);
    ASSERT_TRUE(Eventually([&] { return counts() == want; }))
        << "after " << n << " ended: running " << counts().first << ", want " << want.first;
  }
  for (int i = 0; i < kCalls; i++) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()).substr(4), "Rs4\"done\"z");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most, kBound);
}

}  // namespace
}  // namespace velmor::apisvr
