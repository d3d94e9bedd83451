// Helpers for the server tests: a scratch folder, running curl, a raw TCP
// client for byte-exact requests, and a self-signed certificate for HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "base/test_util.h"
#include "http/router.h"
#include "http/server.h"

namespace velmor::http::testing {

// A fresh folder under the temporary directory, removed on destruction.
using TempDir = base::testing::TempDir;

// A server over `router_` on a free loopback port, stopped at the end of
// the test. With `route_check_` set, requests for no route are refused
// from their head, before any body is read.
class RouterServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
  }
  void StartServer(ServerSettings settings = {}) {
    settings.address = "127.0.0.1";
    settings.port = 0;
    server_ = std::make_unique<Server>(settings, RouterHandler(router_));
    if (route_check_) server_->AddHeadCheck(RouteCheck(router_));
    base::Error err = server_->Start();
    ASSERT_FALSE(err) << err.Text();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  bool route_check_ = false;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::string url_;
};

// Runs `argv` (no shell) and answers its exit code and standard output.
struct CommandResult {
  int exit_code = -1;
  std::string out;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

// One answer as curl saw it: the last header block (after any 100
// Continue), lower-case header names, and the body.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& lower_name) const;
};
// Runs `curl -sS` with `args` (which include the URL).
CurlResult Curl(const std::vector<std::string>& args);

// A plain TCP connection to 127.0.0.1 for sending exact bytes; every read
// waits at most the given time. Closes on destruction.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const std::string& local_address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection failed.
  bool Send(const std::string& bytes);
  // Everything received until the server closes the connection or `wait`
  // passes; `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds wait, bool* closed = nullptr);
  // What arrives until `wait` passes with nothing more, or the end.
  std::string ReadAvailable(std::chrono::milliseconds wait);
  // One read: what arrives first within `wait` (at most 64 KiB).
  std::string ReadSome(std::chrono::milliseconds wait);
  // Closes at once: with `reset`, by a TCP reset.
  void Close(bool reset = false);

 private:
  int fd_ = -1;
};

// The status code of the first HTTP answer in `raw`, or 0.
int StatusOf(const std::string& raw);
// How many HTTP answers `raw` holds (lines beginning with "HTTP/1.").
int AnswerCount(const std::string& raw);

// Writes a fresh self-signed EC certificate for "localhost"/127.0.0.1 and
// its key as PEM files into `dir`; answers {cert path, key path}.
std::pair<std::string, std::string> MakeSelfSignedCert(const std::filesystem::path& dir);

}  // namespace velmor::http::testing
