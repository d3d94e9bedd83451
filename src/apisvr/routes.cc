#include "apisvr/routes.h"

#include <nlohmann/json.hpp>

#include "env/env.h"

namespace velmor::apisvr {

bool CompactJson() { return env::Config.RunMode == "prod"; }

void ReportStatus(http::Request&, http::Response& response) {
  auto [all_ready, ready] = env::Life.IsReady();
  nlohmann::ordered_json answer;
  answer["AllReady"] = all_ready;
  answer["ReadyParts"] = ready.empty() ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(ready);
  answer["NumParts"] = env::Life.Len();
  response.Json(answer, CompactJson());
}

void NotAvailable(http::Request& request, http::Response& response) {
  nlohmann::ordered_json answer;
  answer["Error"] = "this route is not available on this node yet: " + request.Path();
  response.Json(answer, CompactJson());
  response.SetStatus(501);
}

void RegisterRestRoutes(http::Router& router) {
  router.Route("get", "/api/life", ReportStatus);
  // Actions whose flows are not part of this build answer a clear 501.
  router.Route("get", "/api/file", NotAvailable);
  router.Route("get", "/api/file/chunk/upload", NotAvailable);
  router.Route("post", "/api/file/chunk/upload", NotAvailable);
  router.Route("get", "/api/version/report", NotAvailable);
  router.Route("get", "/api/version/detect", NotAvailable);
  router.Route("get", "/api/version/releaseInfo", NotAvailable);
  router.Route("get", "/api/version/download", NotAvailable);
}

}  // namespace velmor::apisvr
