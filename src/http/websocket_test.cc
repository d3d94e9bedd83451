// WebSocket take-over with a real client (Beast), over plain TCP and TLS.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>

#include "http/server.h"
#include "http/test_support.h"

namespace velmor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Echoes every message back and records how connections ended.
class EchoService {
 public:
  // Runs on the task the server starts after the handshake; records the path and raw query, then
  // starts the stream with an echo handler and a close recorder.
  void Accept(Request request, std::unique_ptr<WebSocketStream> stream) {
    // Made shared so both callbacks can hold the stream and keep it open.
    std::shared_ptr<WebSocketStream> ws = std::move(stream);
    {
      std::lock_guard lock(mu_);
      // Recorded as path, "?", raw query, so a connection without a query leaves a trailing "?".
      paths_.push_back(request.Path() + "?" + request.RawQuery());
      // Wakes WaitAccepted; the one condition variable serves both waits.
      closed_.notify_all();
    }
    // The callbacks hold the stream; the server drops them when it closes.
    ws->Start(
        [ws](std::string message, bool binary) {
          // Closing from inside the message handler; the close handler then reports it.
          if (message == "close me") return ws->Close();
          if (message == "flood") {
            // 500 messages of 64 KiB (64 << 10 bytes), about 32 MiB, queued at once without
            // waiting for any write.
            for (int i = 0; i < 500; i++) ws->Send(std::string(64 << 10, 'f'));
            return;
          }
          // The reply keeps the incoming frame type and is prefixed with it: text "hi" comes back
          // as "text:hi".
          ws->Send((binary ? "binary:" : "text:") + message, binary);
        },
        [this](base::Error reason) {
          std::lock_guard lock(mu_);
          // An empty error is a clean close, recorded as "clean"; any other error is recorded by
          // its text.
          closes_.push_back(reason ? reason.Text() : "clean");
          closed_.notify_all();
        });
  }

  // Waits (bounded) for `n` closed connections and answers their reasons.
  std::vector<std::string> WaitClosed(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds, so a missing close shows as a shorter list and a failing check
    // instead of a hung test.
    closed_.wait_for(lock, std::chrono::seconds(10), [&] { return closes_.size() >= n; });
    return closes_;
  }
  // Waits (bounded) until `n` connections were handed over.
  void WaitAccepted(std::size_t n) {
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, std::chrono::seconds(10), [&] { return paths_.size() >= n; });
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable closed_;
  std::vector<std::string> paths_;
  std::vector<std::string> closes_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Listens on an ephemeral loopback port, with a self-signed certificate in the temp dir for TLS;
  // the router serves the same path to plain requests with "plain " plus the method.
  void StartServer(bool tls, ServerSettings settings = {}) {
    auto router = std::make_shared<Router>();
    router->Handle("/api/wsrpc",
                   [](Request& req, Response& res) { res.SetBody("plain " + req.Method()); });
    settings.address = "127.0.0.1";
    settings.port = 0;
    if (tls) {
      std::tie(cert_, key_) = testing::MakeSelfSignedCert(dir_.path());
      settings.https = true;
      settings.cert_file = cert_;
      settings.key_file = key_;
    }
    server_ = std::make_unique<Server>(settings, RouterHandler(router));
    server_->SetWebSocketHandler("/api/wsrpc", [this](Request req, auto stream) {
      echo_.Accept(std::move(req), std::move(stream));
    });
    // Start answers an error; an empty one means the server is listening.
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  testing::TempDir dir_;
  std::string cert_, key_;
  EchoService echo_;
  std::unique_ptr<Server> server_;
};

// Reads one whole message; got_binary gives the frame type of the message just read.
std::string Read(auto& ws, bool* binary) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  *binary = ws.got_binary();
  return beast::buffers_to_string(buffer.data());
}

TEST_F(WebSocketTest, EchoOverPlainTcpAndCleanClose) {
  StartServer(false);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/api/wsrpc?client=1");
  bool binary = false;
  ws.binary(true);
  // The length 8 is passed explicitly because the payload starts with NUL bytes; the reply is 15
  // bytes, 7 for "binary:" plus the 8.
  ws.write(asio::buffer(std::string("\x00\x01hprose", 8)));
  EXPECT_EQ(Read(ws, &binary), std::string("binary:\x00\x01hprose", 15));
  EXPECT_TRUE(binary);
  ws.text(true);
  ws.write(asio::buffer(std::string("hi")));
  EXPECT_EQ(Read(ws, &binary), "text:hi");
  EXPECT_FALSE(binary);
  ws.close(websocket::close_code::normal);
  EXPECT_EQ(echo_.WaitClosed(1), std::vector<std::string>{"clean"});
  EXPECT_EQ(echo_.Paths(), std::vector<std::string>{"/api/wsrpc?client=1"});
}

TEST_F(WebSocketTest, ServerSideCloseAndStopReachTheClient) {
  StartServer(false);
  asio::io_context io;
  auto connect = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    ws->handshake("127.0.0.1", "/api/wsrpc");
    return ws;
  };
  auto first = connect();
  first->write(asio::buffer(std::string("close me")));
  beast::flat_buffer buffer;
  beast::error_code ec;
  // After the server's Close the client's read ends with Beast's closed error, which means the
  // closing handshake completed.
  first->read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(echo_.WaitClosed(1).size(), 1u);

  auto second = connect();
  // Waits until the second connection is handed over, so Stop meets a running session rather than
  // a handshake.
  echo_.WaitAccepted(2);
  server_->Stop();
  second->read(buffer, ec);
  // Stop ends the connection; the client sees some error, not necessarily a clean close.
  EXPECT_TRUE(ec);
  EXPECT_EQ(echo_.WaitClosed(2).size(), 2u);
}

// A client that stops reading is cut off once its unsent messages pass
// the bound, instead of the server holding them without limit.
TEST_F(WebSocketTest, ClientThatStopsReadingIsCutOff) {
  ServerSettings settings;
  // With 64 KiB replies, 16 of them already fill the 1 MiB byte bound, long before the 64-message
  // bound.
  settings.max_websocket_queue_bytes = 1 << 20;
  settings.max_websocket_queue_messages = 64;
  StartServer(false, settings);
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.handshake("127.0.0.1", "/api/wsrpc");
  ws.write(asio::buffer(std::string("flood")));  // 32 MiB of answers, never read
  auto closes = echo_.WaitClosed(1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_NE(closes[0], "clean");
  // What reached the client before the cut is readable; then the end.
  beast::flat_buffer buffer;
  beast::error_code ec;
  std::size_t received = 0;
  // Reads until the connection ends, capped at 600 so the loop ends even if no cut came.
  while (!ec && received < 600) {
    ws.read(buffer, ec);
    buffer.consume(buffer.size());
    received++;
  }
  EXPECT_TRUE(ec);
  // Fewer than the 500 replies arrived, so the rest were dropped at the cut.
  EXPECT_LT(received, 500u);
}

TEST_F(WebSocketTest, PlainRequestsOnTheSamePathAreRouted) {
  StartServer(false);
  auto url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/wsrpc";
  EXPECT_EQ(testing::Curl({"-X", "POST", url}).body, "plain POST");
  EXPECT_EQ(testing::Curl({url}).body, "plain GET");
  // An upgrade request for a path without a WebSocket handler is routed too.
  auto other = testing::Curl({"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                              "Sec-WebSocket-Version: 13", "-H",
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                              "http://127.0.0.1:" + std::to_string(server_->Port()) + "/other"});
  // "/other" has no route, so the 404 shows the upgrade request went to the router instead of
  // being taken over.
  EXPECT_EQ(other.status, 404);
}

TEST_F(WebSocketTest, EchoOverTls) {
  StartServer(true);
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The client trusts only the test's own certificate, so the TLS handshake also checks that the
  // server presents it.
  ctx.load_verify_file(cert_);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/api/wsrpc");
  ws.write(asio::buffer(std::string("secure")));
  bool binary = false;
  EXPECT_EQ(Read(ws, &binary), "text:secure");
  ws.close(websocket::close_code::normal);
  EXPECT_EQ(echo_.WaitClosed(1), std::vector<std::string>{"clean"});
}

}  // namespace
}  // namespace velmor::http
