// The server against clients that misbehave, on 127.0.0.1: requests that
// could smuggle a second one, slow headers, bodies nobody asked for or too
// many to hold, clients that leave while their answer is deferred, too
// many connections, and a stop while answers are still streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "http/test_support.h"

namespace velmor::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::StatusOf;

// Deferred answers the test finishes by hand.
class Parked {
 public:
  void Add(std::shared_ptr<DeferredResponse> handle) {
    std::lock_guard lock(mu_);
    handles_.push_back(std::move(handle));
    cv_.notify_all();
  }
  // Waits (bounded) until `n` answers are parked and answers them.
  std::vector<std::shared_ptr<DeferredResponse>> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return handles_.size() >= n; });
    return handles_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DeferredResponse>> handles_;
};

class HostileTest : public testing::RouterServerTest {
 protected:
  void SetUp() override {
    route_check_ = true;
    router_->Route("GET", "/hello", [](Request&, Response& res) { res.SetBody("hello"); });
    router_->Route("POST", "/echo", [](Request& req, Response& res) { res.SetBody(req.Body()); });
    router_->Route("POST", "/wait", [this](Request&, Response& res) {
      auto later = res.Defer();
      ASSERT_TRUE(later);
      later->Answer().SetBody("answered later");
      parked_.Add(later);
      returned_++;
    });
  }

  // Sends `bytes` on a fresh connection and answers all it gets back.
  std::string Exchange(const std::string& bytes, bool* closed = nullptr) {
    RawClient client(port_);
    client.Send(bytes);
    return client.ReadUntilClosed(5s, closed);
  }

  Parked parked_;
  std::atomic<int> returned_{0};
};

const std::string kWait = "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";

// A handler that defers returns at once; the answer goes out when
// finished, on a connection that stays usable. A client that leaves ends
// its wait at once; a stop answers the rest and closes them.
TEST_F(HostileTest, DeferredAnswersHoldNoHandlerAndEndWithTheirClient) {
  StartServer();
  constexpr int kClients = 9;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(kWait));
  }
  auto handles = parked_.Wait(kClients);
  ASSERT_EQ(handles.size(), static_cast<std::size_t>(kClients));
  // Every handler returns while its answer is still pending.
  for (int i = 0; i < 250 && returned_.load() < kClients; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returned_.load(), kClients);
  for (auto& client : clients) EXPECT_EQ(client->ReadAvailable(100ms), "");

  // Which handle belongs to which client is unknown: finish from the test
  // thread the handle whose client is the first to hear back.
  handles[0]->Finish();
  handles[0]->Finish();  // only the first counts
  int answered = -1;
  for (int i = 0; i < kClients && answered < 0; i++) {
    std::string got = clients[i]->ReadAvailable(200ms);
    if (got.empty()) continue;
    answered = i;
    EXPECT_EQ(StatusOf(got), 200);
    EXPECT_NE(got.find("answered later"), std::string::npos);
  }
  ASSERT_GE(answered, 0);
  // The same connection serves the next request.
  clients[answered]->Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(clients[answered]->ReadSome(2s).find("hello"), std::string::npos);
  clients.erase(clients.begin() + answered);
  handles.erase(handles.begin());

  // Clients that leave (by FIN or reset) end their waits.
  for (int i = 0; i < 4; i++) clients[i]->Close(/*reset=*/i % 2 == 1);
  auto ended = [&] {
    int n = 0;
    for (auto& h : handles) n += h->Context().Done() ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 250 && ended() < 4; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended(), 4);
  for (auto& h : handles) {
    if (h->Context().Done()) h->Finish();  // nothing is written, nothing breaks
  }

  // Stop cancels the remaining waits; their holders answer, and the
  // answers go out before the connections close.
  std::thread holder([&] {
    for (auto& h : handles) {
      if (h->Context().WaitFor(10s)) h->Finish();
    }
  });
  server_->Stop();
  holder.join();
  for (std::size_t i = 4; i < clients.size(); i++) {
    bool closed = false;
    std::string got = clients[i]->ReadUntilClosed(5s, &closed);
    EXPECT_EQ(StatusOf(got), 200) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
}

// The same over TLS: a client that gives up ends its wait; one that stays
// gets the answer.
TEST_F(HostileTest, DeferredAnswersOverTls) {
  testing::TempDir dir;
  auto [cert, key] = testing::MakeSelfSignedCert(dir.path());
  ServerSettings settings;
  settings.https = true;
  settings.cert_file = cert;
  settings.key_file = key;
  StartServer(settings);
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/wait";
  auto gave_up = testing::Curl({"-k", "--max-time", "1", "-X", "POST", url});
  EXPECT_EQ(gave_up.status, 0);
  auto handles = parked_.Wait(1);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_TRUE(handles[0]->Context().WaitFor(5s));

  auto stays = std::async(std::launch::async, [&] { return testing::Curl({"-k", "-X", "POST", url}); });
  handles = parked_.Wait(2);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_FALSE(handles[1]->Context().Done());
  handles[1]->Finish();
  auto answer = stays.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "answered later");
}

TEST_F(HostileTest, FramingThatCouldSmuggleIsRefused) {
  StartServer();
  const std::string second = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // expected in the answer
  };
  const Case cases[] = {
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + second,
       400, "chunked"},
      {"identity", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n" + second,
       400, "chunked"},
      {"chunked, gzip",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + second, 400,
       "chunked"},
      {"gzip, chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "coding"},
      {"chunked and length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
           second,
       400, ""},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "Host"},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Host"},
      {"authority form", "CONNECT h:80 HTTP/1.1\r\nHost: h\r\n\r\n", 400, "target"},
      {"absolute form",
       "GET http://other.example/hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "hello"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string got = Exchange(c.bytes, &closed);
    EXPECT_EQ(StatusOf(got), c.status) << got;
    EXPECT_NE(got.find(c.body), std::string::npos) << got;
    // A refused request is the last one read: its body never becomes a request.
    if (c.status >= 400) {
      EXPECT_EQ(testing::AnswerCount(got), 1) << got;
      EXPECT_TRUE(closed);
    }
  }
}

// The idle time-out applies between requests; once a request has begun,
// its header must be complete within the read time-out.
TEST_F(HostileTest, SlowHeaderIsCutAfterTheReadTimeout) {
  ServerSettings settings;
  settings.idle_timeout = 30s;
  settings.read_timeout = 300ms;
  StartServer(settings);
  RawClient slow(port_);
  slow.Send("GET /hel");
  std::this_thread::sleep_for(1s);
  slow.Send("lo HTTP/1.1\r\nHost: h\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(StatusOf(slow.ReadUntilClosed(5s, &closed)), 0);
  EXPECT_TRUE(closed);

  RawClient idle(port_);
  std::this_thread::sleep_for(1s);
  idle.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusOf(idle.ReadSome(2s)), 200);
}

// A body no route takes is refused before it is sent; bodies that would
// pass the memory budget are refused (503), and what they held returns.
TEST_F(HostileTest, BodiesAreRoutedFirstAndBudgeted) {
  ServerSettings settings;
  settings.max_body_memory = 1 << 20;
  StartServer(settings);
  // Only the head is sent: the answer comes without waiting for the body.
  for (const char* head : {"POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n",
                           "PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    EXPECT_EQ(StatusOf(Exchange(head)), 404) << head;
  }
  EXPECT_EQ(StatusOf(Exchange("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n")),
            503);
  {
    RawClient chunked(port_);
    chunked.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Just past the budget, so the server reads nearly all of it.
    std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (int i = 0; i < 17 && chunked.Send(chunk); i++) {
    }
    EXPECT_EQ(StatusOf(chunked.ReadUntilClosed(5s)), 503);
  }
  std::string body(700000, 'b');
  std::string got =
      Exchange("POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_NE(got.find(body), std::string::npos);
}

// With a spool folder, form files reach the handler as files it can read
// or move; whatever it leaves is removed with the request.
TEST_F(HostileTest, FormFilesArriveAsFiles) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  fs::path spool = dir.path() / "spool";
  fs::path kept = dir.path() / "kept.bin";
  router_->Route("POST", "/upload", [&](Request& req, Response& res) {
    const FormPart* chunk = req.File("chunk");
    const FormPart* extra = req.File("extra");
    if (!chunk || !chunk->file || !extra || !extra->file) return res.SendError(400, "no files");
    res.SetBody("size=" + std::to_string(chunk->size) +
                " in=" + fs::path(chunk->file->Path()).parent_path().string());
    if (auto err = chunk->file->MoveTo(kept.string())) res.SetBody(err.Text());
  });
  ServerSettings settings;
  settings.spool_dir = spool.string();
  settings.max_body_memory = 256 << 10;  // the files do not count: they are on disk
  StartServer(settings);
  std::string big(1 << 20, 'z');
  std::string file = dir.Write("big.bin", big);
  auto r = testing::Curl({"-F", "token=t", "-F", "chunk=@" + file, "-F", "extra=@" + file,
                          "http://127.0.0.1:" + std::to_string(port_) + "/upload"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "size=1048576 in=" + spool.string());
  EXPECT_EQ(fs::file_size(kept), big.size());
  EXPECT_TRUE(fs::is_empty(spool)) << "the part the handler left is gone";
}

// Past `max_connections` the server accepts no more: a new connection
// waits, unanswered, until an open one closes.
TEST_F(HostileTest, ConnectionsAreBounded) {
  ServerSettings settings;
  settings.max_connections = 3;
  StartServer(settings);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 3; i++) {
    open.push_back(std::make_unique<RawClient>(port_));
    open.back()->Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StatusOf(open.back()->ReadSome(2s)), 200);
  }
  RawClient waiting(port_);
  waiting.Send("GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.ReadSome(500ms), "");
  open.pop_back();  // the server notices the close and takes the waiting one
  EXPECT_EQ(StatusOf(waiting.ReadSome(5s)), 200);
}

// A stop does not wait past its bound for a client that reads slowly: the
// connection is closed and the handler's writes fail, so it returns.
TEST_F(HostileTest, StopCutsSlowDownloads) {
  std::promise<base::Error> write_error;
  router_->Route("GET", "/big", [&](Request&, Response& res) {
    res.Commit();
    std::string piece(1 << 16, 'd');
    base::Error err;
    for (int i = 0; i < 100000 && !err; i++) err = res.Write(piece);
    write_error.set_value(err);
  });
  ServerSettings settings;
  settings.stop_timeout = 200ms;
  StartServer(settings);
  RawClient reader(port_);
  reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusOf(reader.ReadSome(2s)), 200);  // then never reads again
  server_->Stop();
  auto done = write_error.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace velmor::http
