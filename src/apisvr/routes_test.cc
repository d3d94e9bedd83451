#include "biz/drive.h"
#include "apisvr/routes.h"

#include <gtest/gtest.h>

#include "env/config.h"
#include "env/life.h"

namespace velmor::apisvr {
namespace {

// A node handle over its own settings and readiness registry.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    node_.config = &config_;
    node_.life = &life_;
  }

  env::config config_;
  env::life life_;
  biz::Drive node_;
};

// The life route reports the node's readiness registry; the loading page
// relies on "ReadyParts" being null (not an empty list) while nothing is
// ready.
TEST_F(RoutesTest, ReportStatusAnswersReadinessInKeyOrder) {
  life_.AddNeedInitFeatures({"RawStore", "GetPeerId", "Pubsub", "Repair"});
  struct Case {
    std::vector<std::string> ready;
    const char* want;
  };
  const Case cases[] = {
      {{}, R"({"AllReady":false,"ReadyParts":null,"NumParts":4})"},
      {{"RawStore"}, R"({"AllReady":false,"ReadyParts":["RawStore"],"NumParts":4})"},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.ready) life_.ChangeStatus(name, "ready");
    http::Request request;
    http::Response response;
    ReportStatus(node_, request, response);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.Body(), c.want);
  }
  for (const char* name : {"GetPeerId", "Pubsub", "Repair"}) life_.ChangeStatus(name, "ready");
  http::Request request;
  http::Response response;
  ReportStatus(node_, request, response);
  EXPECT_EQ(response.Body().substr(0, 16), R"({"AllReady":true)");
}

TEST_F(RoutesTest, NotAvailableAnswersAClear501) {
  http::Request request;
  http::Response response;
  NotAvailable(node_, request, response);
  EXPECT_EQ(response.Status(), 501);
  EXPECT_NE(response.Body().find("not available"), std::string::npos);
}

}  // namespace
}  // namespace velmor::apisvr
