#include "apisvr/routes.h"

#include <gtest/gtest.h>

#include "env/env.h"

namespace velmor::apisvr {
namespace {

// The life route reports the readiness registry; the loading page relies on
// "ReadyParts" being null (not an empty list) while nothing is ready.
TEST(ReportStatusTest, AnswersReadinessInKeyOrder) {
  env::Life.AddNeedInitFeatures({"RawStore", "GetPeerId", "Pubsub", "Repair"});
  struct Case {
    std::vector<std::string> ready;
    const char* want;
  };
  const Case cases[] = {
      {{}, R"({"AllReady":false,"ReadyParts":null,"NumParts":4})"},
      {{"RawStore"}, R"({"AllReady":false,"ReadyParts":["RawStore"],"NumParts":4})"},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.ready) env::Life.ChangeStatus(name, "ready");
    http::Request request;
    http::Response response;
    ReportStatus(request, response);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.Body(), c.want);
  }
  for (const char* name : {"GetPeerId", "Pubsub", "Repair"}) env::Life.ChangeStatus(name, "ready");
  http::Request request;
  http::Response response;
  ReportStatus(request, response);
  EXPECT_EQ(response.Body().substr(0, 16), R"({"AllReady":true)");
}

TEST(NotAvailableTest, AnswersAClear501) {
  http::Request request;
  http::Response response;
  NotAvailable(request, response);
  EXPECT_EQ(response.Status(), 501);
  EXPECT_NE(response.Body().find("not available"), std::string::npos);
}

}  // namespace
}  // namespace velmor::apisvr
