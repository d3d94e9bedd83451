// The server against real clients on 127.0.0.1: curl for content, ranges
// and forms; a Beast client where one connection must be watched.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "http/content.h"
#include "http/test_support.h"

namespace velmor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::Curl;
using testing::TempDir;

// Fills n bytes by cycling through the 23 letters 'a' to 'w'; for example, byte 10 is 'k' and byte
// 23 is 'a' again. Slices whose offsets differ by anything other than a multiple of 23 therefore
// differ, so a range served from the wrong offset fails the comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A connection to the server that sends requests one after the other.
class Client {
 public:
  // Connects with a blocking call. io_ is never run, because every operation on this socket
  // blocks.
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Writes one request and reads one response on the same socket, so successive calls exercise
  // keep-alive. Errors land in *ec, and the read is skipped when the write failed; on error the
  // returned response may be empty.
  bhttp::response<bhttp::string_body> Get(const std::string& target, beast::error_code* ec,
                                          bhttp::verb verb = bhttp::verb::get) {
    bhttp::request<bhttp::empty_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(socket_, req, *ec);
    bhttp::response_parser<bhttp::string_body> parser;
    // For HEAD, the parser must not wait for the body that Content-Length announces. Otherwise it
    // would block for 100000 bytes, or consume the next answer as that body.
    parser.skip(verb == bhttp::verb::head);
    // buffer_ lives across calls, so bytes read past one response are kept for the next one.
    if (!*ec) bhttp::read(socket_, buffer_, parser, *ec);
    return parser.release();
  }
  tcp::socket& Socket() { return socket_; }

 private:
  // Declared before socket_, so it is constructed first; socket_ is built from it.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class ServerTest : public testing::RouterServerTest {
 protected:
  void SetUp() override {
    content_ = Pattern(100000);
    file_ = dir_.Write("data.bin", content_);
    // The ETag "v1" is the validator that the If-Range and If-None-Match cases compare against.
    router_->Route("GET", "/data", [this](Request& req, Response& res) {
      res.Header().Set("ETag", "\"v1\"");
      ServeFile(req, res, file_);
    });
    router_->Route("GET", "/hello", [](Request& req, Response& res) {
      res.SetBody("hello from " + req.RemoteAddress());
    });
    router_->Route("POST", "/upload", [](Request& req, Response& res) {
      // Answers with what multipart parsing produced. MultipartFormsAndBodyLimits compares this
      // text exactly, so changing its format breaks that test.
      const FormPart* file = req.File("file");
      res.SetBody("token=" + req.FormValue("token") +
                  (file
                       ? " file=" + file->filename + " size=" + std::to_string(file->content.size())
                       : " no file"));
    });
    router_->Route("POST", "/echo", [](Request& req, Response& res) { res.SetBody(req.Body()); });
    router_->Route("GET", "/chunked", [](Request&, Response& res) {
      // Committing sends the head before any body is known, so the three writes go out as chunks.
      // KeepAliveServesSeveralRequestsOnOneConnection checks that the answer is chunked.
      res.Commit();
      for (const char* piece : {"one ", "two ", "three"}) res.Write(piece);
    });
    // Lets a test check that an escaping exception becomes a 500 answer and that the server keeps
    // serving afterwards.
    router_->Route("GET", "/throw",
                   [](Request&, Response&) -> void { throw std::runtime_error("boom"); });
  }


  TempDir dir_;
  std::string content_;
  std::string file_;
};

TEST_F(ServerTest, CurlRangesValidatorsAndHead) {
  StartServer();
  std::string modified;
  {
    auto r = Curl({url_ + "/data"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content_);
    EXPECT_EQ(r.Header("content-length"), "100000");
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    // The saved Last-Modified value is reused below as an If-Range and If-Modified-Since
    // validator.
    modified = r.Header("last-modified");
    EXPECT_FALSE(modified.empty());
  }
  {
    auto r = Curl({"-r", "10-19", url_ + "/data"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("content-range"), "bytes 10-19/100000");
    EXPECT_EQ(r.body, content_.substr(10, 10));
  }
  {
    // "-5" is a suffix range: the last 5 bytes, 99995 to 99999.
    auto r = Curl({"-r", "-5", url_ + "/data"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, content_.substr(99995));
  }
  {
    // Three ranges yield a multipart/byteranges answer. The open range "99990-" ends at the last
    // byte, 99999, so every part holds exactly 10 bytes.
    auto r = Curl({"-r", "0-9,50000-50009,99990-", url_ + "/data"});
    EXPECT_EQ(r.status, 206);
    std::string type = r.Header("content-type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The boundary is everything after the first '=' in the content type.
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    // at only moves forward, so the parts must appear in the order requested.
    std::size_t at = 0;
    for (auto [first, last] : {std::pair{0, 9}, {50000, 50009}, {99990, 99999}}) {
      std::string head = "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(first) +
                         "-" + std::to_string(last) + "/100000\r\n";
      at = r.body.find(head, at);
      ASSERT_NE(at, std::string::npos) << first;
      // Skips the part's header lines; the 4 is the length of the blank line's "\r\n\r\n".
      at = r.body.find("\r\n\r\n", at) + 4;
      EXPECT_EQ(r.body.substr(at, 10), content_.substr(first, 10));
    }
    EXPECT_NE(r.body.find("--" + boundary + "--\r\n"), std::string::npos);
  }
  {
    auto r = Curl({"-r", "200000-", url_ + "/data"});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.Header("content-range"), "bytes */100000");
  }
  {
    // A stale validator turns the range request into a whole answer.
    auto r = Curl({"-r", "0-9", "-H", "If-Range: \"v0\"", url_ + "/data"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content_);
    auto fresh = Curl({"-r", "0-9", "-H", "If-Range: \"v1\"", url_ + "/data"});
    EXPECT_EQ(fresh.status, 206);
    // The Last-Modified date matches, so the range is honoured. The 1994 date does not match, so
    // the whole file comes back with 200.
    auto by_date = Curl({"-r", "0-9", "-H", "If-Range: " + modified, url_ + "/data"});
    EXPECT_EQ(by_date.status, 206);
    auto stale_date =
        Curl({"-r", "0-9", "-H", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT", url_ + "/data"});
    EXPECT_EQ(stale_date.status, 200);
  }
  {
    // A matching ETag gives 304 with an empty body; a matching If-Modified-Since date does the
    // same.
    auto r = Curl({"-H", "If-None-Match: \"v1\"", url_ + "/data"});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    auto since = Curl({"-H", "If-Modified-Since: " + modified, url_ + "/data"});
    EXPECT_EQ(since.status, 304);
  }
  {
    // With -I, curl sends HEAD. Content-Length still reports what a GET would send: 100000 for the
    // whole file, 5 for bytes 5 to 9.
    auto r = Curl({"-I", url_ + "/data"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), "100000");
    auto range = Curl({"-I", "-r", "5-9", url_ + "/data"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.Header("content-length"), "5");
  }
}

TEST_F(ServerTest, MultipartFormsAndBodyLimits) {
  ServerSettings settings;
  // A 4096-byte limit sits between the 3000-byte and 6000-byte files written below.
  settings.multipart.max_part_bytes = 4096;
  settings.max_body_bytes = 4096;
  StartServer(settings);
  std::string small = dir_.Write("chunk.bin", Pattern(3000));
  std::string big = dir_.Write("big.bin", Pattern(6000));
  {
    auto r = Curl({"-F", "token=abc", "-F", "file=@" + small, url_ + "/upload"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "token=abc file=chunk.bin size=3000");
  }
  {
    auto r = Curl({"-F", "token=abc", "-F", "file=@" + big, url_ + "/upload"});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "multipart: part too large\n");
  }
  {
    // The multipart content type carries no boundary parameter.
    auto r =
        Curl({"-H", "Content-Type: multipart/form-data", "--data-binary", "x", url_ + "/upload"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "multipart: missing boundary\n");
  }
  {
    // The body ends without a closing "--XyZ--" delimiter.
    std::string truncated = dir_.Write(
        "truncated.txt", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf a part");
    auto r = Curl({"-H", "Content-Type: multipart/form-data; boundary=XyZ", "--data-binary",
                   "@" + truncated, url_ + "/upload"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "multipart: unexpected end of body\n");
  }
  {
    // The part's header line has no colon.
    std::string bad = dir_.Write("bad.txt", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--\r\n");
    auto r = Curl({"-H", "Content-Type: multipart/form-data; boundary=XyZ", "--data-binary",
                   "@" + bad, url_ + "/upload"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "multipart: malformed part header line\n");
  }
  {
    // The plain 6000-byte body is over max_body_bytes.
    auto r = Curl({"--data-binary", "@" + big, url_ + "/echo"});
    EXPECT_EQ(r.status, 413);
    // With Expect: 100-continue, curl waits for the interim answer before sending the body. The
    // final status is 200 because Curl keeps only the last header block.
    auto ok = Curl({"--data-binary", "@" + small, "-H", "Expect: 100-continue", url_ + "/echo"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, Pattern(3000));
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer();
  Client client(port_);
  beast::error_code ec;
  auto chunked = client.Get("/chunked", &ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(chunked.body(), "one two three");
  EXPECT_TRUE(chunked.chunked());
  // A HEAD answer carries no body: the next answer parses cleanly.
  auto head = client.Get("/data", &ec, bhttp::verb::head);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(head[bhttp::field::content_length], "100000");
  auto first = client.Get("/hello", &ec);
  ASSERT_FALSE(ec) << ec.message();
  auto second = client.Get("/hello", &ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(second.keep_alive());
  // The same client port both times: one connection.
  EXPECT_EQ(first.body(), second.body());
  // The handler echoes RemoteAddress, which includes the client's port. Matching it against the
  // socket's local port shows both requests used this one connection.
  EXPECT_EQ(first.body(),
            "hello from 127.0.0.1:" + std::to_string(client.Socket().local_endpoint().port()));
}

TEST_F(ServerTest, StopClosesIdleKeepAliveConnections) {
  StartServer();
  Client client(port_);
  beast::error_code ec;
  client.Get("/hello", &ec);
  ASSERT_FALSE(ec);
  // The connection is idle in keep-alive after one answer, so Stop must close it; the read below
  // then sees eof.
  server_->Stop();
  char byte;
  client.Socket().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Curl exits with a nonzero code because no listener accepts the connection any more.
  EXPECT_NE(Curl({url_ + "/hello"}).exit_code, 0);  // the listener is gone too
}

TEST_F(ServerTest, StopLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  router_->Route("GET", "/slow", [&](Request&, Response& res) {
    // The promise is set when the handler starts, so Stop is called while the request is in
    // flight; the handler then needs 300 ms more.
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.SetBody("done");
  });
  StartServer();
  auto answer = std::async(std::launch::async, [&] { return Curl({url_ + "/slow"}); });
  entered.get_future().wait();
  server_->Stop();
  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // The in-flight answer still completes, and it tells the client the connection will close.
  EXPECT_EQ(r.Header("connection"), "close");
}

TEST_F(ServerTest, StopIsBoundedWhenAHandlerNeverReturnsInTime) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler blocks until release is set, which happens only after Stop has returned. Stop must
  // therefore give up after stop_timeout (100 ms) without the handler.
  router_->Route("GET", "/stuck", [&, released](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.SetBody("too late");
  });
  ServerSettings settings;
  settings.stop_timeout = std::chrono::milliseconds(100);
  StartServer(settings);
  auto answer = std::async(std::launch::async, [&] { return Curl({url_ + "/stuck"}); });
  entered.get_future().wait();
  server_->Stop();
  auto r = answer.get();
  // Curl reports status 0 when no status line arrived.
  EXPECT_EQ(r.status, 0);  // the connection was closed without an answer
  release.set_value();     // the late handler finds its connection gone
  // Release comes first, so the stuck handler can return; the server is then destroyed here, and
  // TearDown finds server_ null.
  server_.reset();
}

TEST_F(ServerTest, BlockingHandlerDoesNotHoldOtherRequests) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  router_->Route("GET", "/block", [&, released](Request&, Response& res) {
    entered.set_value();
    released.wait();
    res.SetBody("unblocked");
  });
  ServerSettings settings;
  // With a single I/O thread, the three /hello answers below must still arrive while /block waits
  // on release.
  settings.io_threads = 1;
  StartServer(settings);
  auto blocked = std::async(std::launch::async, [&] { return Curl({url_ + "/block"}); });
  entered.get_future().wait();
  for (int i = 0; i < 3; i++) {
    auto r = Curl({url_ + "/hello"});
    EXPECT_EQ(r.status, 200);
  }
  release.set_value();
  EXPECT_EQ(blocked.get().body, "unblocked");
}

TEST_F(ServerTest, PortInUseIsAStartError) {
  StartServer();
  ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = port_;
  // A second server is started on the port the first already holds.
  Server second(settings, RouterHandler(router_));
  base::Error err = second.Start();
  // Start returns the error rather than throwing, and its text names the listen address and "in
  // use".
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
}

TEST_F(ServerTest, HandlerExceptionAnswers500) {
  StartServer();
  auto r = Curl({url_ + "/throw"});
  EXPECT_EQ(r.status, 500);
  // After the 500, a new request is still served.
  EXPECT_EQ(Curl({url_ + "/hello"}).status, 200);
}

// Content that arrives while it is served: the first part is there, the
// rest only after the gate opens.
class GatedReader : public ReadSeeker {
 public:
  // ready is how many leading bytes can be read before Open.
  GatedReader(std::string data, std::size_t ready) : data_(std::move(data)), ready_(ready) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Before Open, reads stop at ready_. For example, with ready_ 100000, pos_ 99000 and size 4096,
  // the read returns 1000 bytes and the next call blocks. After Open the whole string is readable,
  // and at its end a read returns 0 bytes with no error.
  std::pair<std::size_t, base::Error> Read(char* buf, std::size_t size) override {
    std::unique_lock lock(mu_);
    // If the gate is already open, the predicate holds and the wait returns at once.
    if (pos_ >= ready_) cv_.wait(lock, [&] { return open_; });
    std::size_t limit = open_ ? data_.size() : ready_;
    std::size_t n = std::min(size, limit - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, {}};
  }
  std::pair<std::int64_t, base::Error> Seek(std::int64_t off, Whence whence) override {
    std::lock_guard lock(mu_);
    // kEnd counts from the end, so off -10 on 500000 bytes gives 499990. Every other whence sets
    // the position to off.
    pos_ = static_cast<std::size_t>(whence == Whence::kEnd ? data_.size() + off : off);
    return {static_cast<std::int64_t>(pos_), {}};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t ready_;
  std::size_t pos_ = 0;
  bool open_ = false;
};

TEST_F(ServerTest, ContentStreamsAsItArrives) {
  std::string data = Pattern(500000);
  // 500000 bytes, of which only the first 100000 can be read before Open.
  auto reader = std::make_shared<GatedReader>(data, 100000);
  router_->Route("GET", "/stream", [reader](Request& req, Response& res) {
    ServeContent(req, res, "s.bin", SysTime{}, *reader);
  });
  StartServer();
  Client client(port_);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/stream", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(client.Socket(), req);
  // 600000 bytes leave room for the answer head plus the 500000-byte body.
  std::string received(600000, '\0');
  // The first part reaches the client while the rest has not arrived yet.
  auto first = std::async(std::launch::async, [&] {
    // At least 90000 bytes can only arrive before Open if the server sends the content it has so
    // far.
    return asio::read(client.Socket(), asio::buffer(received), asio::transfer_at_least(90000));
  });
  // Waits up to 20 s. Open is called whatever the outcome, so the handler never stays blocked and
  // the test can finish.
  bool streamed = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  reader->Open();
  EXPECT_TRUE(streamed);
  std::size_t got = first.get();
  beast::error_code ec;
  // The body starts after the blank line that ends the head; the first read is assumed to contain
  // the whole head.
  std::size_t header_end = received.find("\r\n\r\n") + 4;
  while (got < header_end + data.size() && !ec) {
    got +=
        client.Socket().read_some(asio::buffer(received.data() + got, received.size() - got), ec);
  }
  EXPECT_EQ(received.substr(header_end, got - header_end), data);
}

// Two servers on one runtime: stopping one closes only its own listener
// and connections; the other, and the runtime, go on.
TEST_F(ServerTest, StoppingOneServerLeavesTheOtherOnTheSharedRuntimeServing) {
  // A runtime with two threads, which both servers share through settings.runtime.
  auto runtime = io::Runtime::Start({.threads = 2});
  ServerSettings settings;
  settings.runtime = runtime;
  StartServer(settings);
  // The copied settings point at port 0, so the second server picks its own free port.
  settings.address = "127.0.0.1";
  settings.port = 0;
  Server other(settings, RouterHandler(router_));
  ASSERT_FALSE(other.Start());
  Client to_stopped(port_);
  Client to_other(other.Port());
  beast::error_code ec;
  to_stopped.Get("/hello", &ec);
  ASSERT_FALSE(ec);
  to_other.Get("/hello", &ec);
  ASSERT_FALSE(ec);

  server_->Stop();
  char byte;
  to_stopped.Socket().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Stopping a server must not stop the runtime it runs on.
  EXPECT_TRUE(runtime->Running());
  // A connection kept alive on the other server still gets answers, and so does a new one.
  EXPECT_EQ(to_other.Get("/hello", &ec).result_int(), 200);  // its kept-alive connection
  EXPECT_FALSE(ec);
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(other.Port()) + "/hello"}).status, 200);

  other.Stop();
  // The other server is stopped before the shared runtime.
  runtime->Stop();
}

TEST_F(ServerTest, HttpsServesWithTheConfiguredCertificate) {
  auto [cert, key] = testing::MakeSelfSignedCert(dir_.path());
  ServerSettings settings;
  settings.https = true;
  settings.cert_file = cert;
  settings.key_file = key;
  StartServer(settings);
  std::string https = "https://127.0.0.1:" + std::to_string(port_);
  // --cacert trusts the generated certificate, and a byte range is served over TLS as it is over
  // plain HTTP.
  auto r = Curl({"--cacert", cert, "-r", "0-9", https + "/data"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content_.substr(0, 10));
  // Plain HTTP sent to the TLS port does not produce a 200.
  EXPECT_NE(Curl({url_ + "/hello"}).status, 200);  // plain HTTP is not spoken there

  ServerSettings missing = settings;
  missing.port = 0;
  // The certificate path points to a file that was never written, so Start must return an error.
  missing.cert_file = (dir_.path() / "nope.pem").string();
  Server broken(missing, RouterHandler(router_));
  EXPECT_TRUE(broken.Start());
}

}  // namespace
}  // namespace velmor::http
