// Tests of the single-instance check and the browser launch, against a
// small HTTP responder on loopback.
#include "env/browser.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "env/app_config.h"
#include "log/test_util.h"

namespace velmor::env {
namespace {

using log::testing::ReadFile;
using log::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers every request on 127.0.0.1 with a fixed status line; counts the
// paths it was asked for.
class Responder {
 public:
  // The address is zero-filled, so port 0 lets the kernel pick a free loopback port, which
  // getsockname reads back into port_.
  explicit Responder(std::string status) : status_(std::move(status)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept fail, so Serve returns and the join does not hang.
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string last_request_line() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      // One read of at most 2048 bytes; only the first line of what arrived, up to the CRLF, is
      // kept.
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) {
        std::string req(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        last_ = req.substr(0, req.find("\r\n"));
      }
      // The same answer for every request, with a two-byte body and the connection closed after
      // it.
      std::string answer =
          "HTTP/1.1 " + status_ + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      [[maybe_unused]] ssize_t w = ::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::string status_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string last_;  // guarded by mu_
};

class BrowserTest : public ::testing::Test {
 protected:
  // Makes current a configuration holding only the port and the HTTPS switch, e.g. "HTTPPort =
  // 8080\nEnableHTTPS = false\n".
  void UsePort(int port, bool https = false) {
    SetAppConf(
        AppConfig::Parse(fmt::format("HTTPPort = {}\nEnableHTTPS = {}\n", port, https)).first);
  }
  // A launcher that writes the URL it was given into a file.
  void RecordLaunches() {
    // sh takes "sh" as $0 and the URL OpenBrowser appends as $1, so the file ends up holding
    // exactly that URL.
    SetBrowserCommand({"/bin/sh", "-c", "printf '%s' \"$1\" > " + dir_.File("url"), "sh"});
  }
  std::string WaitForLaunch() {
    // Polls at most 200 times 20 ms, about 4 s, for the launcher's file.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.File("url")); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The redirect creates the file before printf writes, so a short pause lets the write finish
    // before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ReadFile(dir_.File("url"));
  }
  void TearDown() override {
    // Reset so later tests see the system launch command and an empty configuration.
    SetBrowserCommand({});
    SetAppConf(nullptr);
  }
  ScratchDir dir_;
};

TEST_F(BrowserTest, RunningInstanceOpensTheBrowserAndAsksToExit) {
  Responder server("200 OK");
  UsePort(server.port());
  RecordLaunches();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(IsAlreadyRunning());
  std::string out = ::testing::internal::GetCapturedStdout();
  // An exact match: neither a failure text nor the response body "ok" may reach standard output.
  EXPECT_EQ(out, fmt::format("url of check velmor is running or not: "
                             "http://localhost:{}/api/life\n",
                             server.port()));
  EXPECT_EQ(server.last_request_line(), "GET /api/life HTTP/1.1");
  // The launch runs in the background, so the test waits for the recorded URL.
  EXPECT_EQ(WaitForLaunch(), fmt::format("http://localhost:{}/loading", server.port()));
}

TEST_F(BrowserTest, OtherStatusContinuesStartUp) {
  Responder server("404 Not Found");
  UsePort(server.port());
  RecordLaunches();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(IsAlreadyRunning());
  // A 404 is not a transport failure: nothing is printed as failed and no launch happens.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("failed")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("url")));
}

TEST_F(BrowserTest, NoServerPrintsTheFailureAndContinues) {
  int port;
  {
    // The responder is destroyed at the end of this block, so nothing listens on its port any
    // more.
    Responder gone("200 OK");
    port = gone.port();
  }
  UsePort(port);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(IsAlreadyRunning());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(fmt::format("url of check velmor is running or not: "
                                         "http://localhost:{}/api/life\n",
                                         port)));
  EXPECT_THAT(out, HasSubstr("check velmor is running failed: "));
}

TEST_F(BrowserTest, SilentServerIsGivenUpAfterHalfASecond) {
  // Listens but never answers: the whole request is bounded.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket listens but never accepts, so the kernel completes the connection and the request
  // goes unanswered until curl's 500 ms limit.
  UsePort(ntohs(addr.sin_port));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(IsAlreadyRunning());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("check velmor is running failed: "));
  ::close(fd);
}

TEST_F(BrowserTest, HttpsSwitchChangesTheScheme) {
  UsePort(8443, true);
  EXPECT_EQ(LocalURL("/loading"), "https://localhost:8443/loading");
  UsePort(8080, false);
  EXPECT_EQ(LocalURL("/api/life"), "http://localhost:8080/api/life");
  // An empty configuration falls back to the defaults, which this expectation takes to be http on
  // port 8080.
  SetAppConf(nullptr);
  EXPECT_EQ(LocalURL("/loading"), "http://localhost:8080/loading");
}

TEST_F(BrowserTest, LaunchFailureIsPrinted) {
  UsePort(8080);
  // No program exists at this path, so posix_spawnp fails and its strerror text is printed.
  SetBrowserCommand({"/nonexistent/browser"});
  ::testing::internal::CaptureStdout();
  OpenBrowser();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "velmor try to open browser failed: start /nonexistent/browser: No such file or "
            "directory\n");
}

TEST(BrowserCommandTest, PerOperatingSystem) {
  const std::string url = "http://localhost:8080/loading";
  EXPECT_EQ(BrowserCommand("windows", url), (std::vector<std::string>{"cmd", "/c", "start", url}));
  EXPECT_EQ(BrowserCommand("darwin", url), (std::vector<std::string>{"open", url}));
  EXPECT_EQ(BrowserCommand("linux", url), (std::vector<std::string>{"xdg-open", url}));
  // Any name other than the three gives an empty command.
  EXPECT_TRUE(BrowserCommand("plan9", url).empty());
  // Holds only where these tests are built for Linux.
  EXPECT_EQ(kPlatform, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(kArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(kArch, "arm64");
#endif
}

}  // namespace
}  // namespace velmor::env
