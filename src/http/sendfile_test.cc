// File bodies sent by the connection itself (sendfile on plain HTTP, large
// reads over TLS): whole, ranged and multi-ranged answers arrive byte-exact,
// also to a client that reads slower than the socket fills.
#include <gtest/gtest.h>

#include "http/content.h"
#include "http/server.h"
#include "http/test_support.h"

namespace velmor::http {
namespace {

using testing::Curl;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) % 251);
  return s;
}

class SendFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    content_ = Pattern(6u << 20);
    file_ = dir_.Write("big.bin", content_);
    router_->Route("GET", "/big", [this](Request& req, Response& res) { ServeFile(req, res, file_); });
    ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    if (GetParam()) {
      auto [cert, key] = testing::MakeSelfSignedCert(dir_.path());
      settings.https = true;
      settings.cert_file = cert;
      settings.key_file = key;
      cert_ = cert;
    }
    server_ = std::make_unique<Server>(settings, RouterHandler(router_));
    ASSERT_FALSE(server_->Start());
    url_ = std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(server_->Port()) + "/big";
  }
  void TearDown() override { server_->Stop(); }

  testing::CurlResult Get(std::vector<std::string> args) {
    if (!cert_.empty()) {
      args.insert(args.begin(), cert_);
      args.insert(args.begin(), "--cacert");
    }
    args.push_back(url_);
    return Curl(args);
  }

  testing::TempDir dir_;
  std::string content_;
  std::string file_;
  std::string cert_;
  std::string url_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;
};

TEST_P(SendFileTest, WholeRangedAndMultiRangedBodiesAreExact) {
  auto whole = Get({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content_) << whole.body.size();

  auto range = Get({"-r", "1000000-3999999"});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == content_.substr(1000000, 3000000));

  auto multi = Get({"-r", "0-9,5000000-5000009"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.body.find(content_.substr(5000000, 10)), std::string::npos);
  EXPECT_NE(multi.body.find(content_.substr(0, 10)), std::string::npos);
}

TEST_P(SendFileTest, ASlowReaderGetsEveryByte) {
  // The socket fills long before the file is out: the sender must wait for
  // the client and go on where it stopped.
  auto slow = Get({"--limit-rate", "8M"});
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == content_);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SendFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velmor::http
