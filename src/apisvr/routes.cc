#include "biz/drive.h"
#include "apisvr/routes.h"

#include <nlohmann/json.hpp>

#include "apisvr/files/file_download.h"
#include "apisvr/files/file_upload.h"
#include "apisvr/not_ready.h"
#include "node/node.h"

namespace velmor::apisvr {

namespace {

// A route handler of `node` calling `action` with it.
template <typename Action>
http::Handler Bind(const biz::DrivePtr& node, Action action) {
  return [node, action](http::Request& request, http::Response& response) {
    action(*node, request, response);
  };
}

// A route handler of `node` that needs the parts the start-up fills (the
// store): until the node is ready it answers kNotReady without calling
// `action`.
template <typename Action>
http::Handler BindWhenReady(const biz::DrivePtr& node, Action action) {
  return [node, action](http::Request& request, http::Response& response) {
    if (!node::Ready(*node)) {
      nlohmann::ordered_json answer;
      answer["Error"] = kNotReady;
      response.Json(answer, CompactJson(*node->config));
      response.SetStatus(kNotReadyStatus);
      return;
    }
    action(*node, request, response);
  };
}

}  // namespace

bool CompactJson(const env::config& config) { return config.RunMode == "prod"; }

void ReportStatus(const biz::Drive& node, http::Request&, http::Response& response) {
  auto [all_ready, ready] = node.life->IsReady();
  nlohmann::ordered_json answer;
  answer["AllReady"] = all_ready;
  answer["ReadyParts"] = ready.empty() ? nlohmann::ordered_json(nullptr)
                                       : nlohmann::ordered_json(ready);
  answer["NumParts"] = node.life->Len();
  response.Json(answer, CompactJson(*node.config));
}

void NotAvailable(const biz::Drive& node, http::Request& request, http::Response& response) {
  nlohmann::ordered_json answer;
  answer["Error"] = "this route is not available on this node yet: " + request.Path();
  response.Json(answer, CompactJson(*node.config));
  response.SetStatus(501);
}

void RegisterRestRoutes(http::Router& router, const biz::DrivePtr& node) {
  router.Route("get", "/api/life", Bind(node, ReportStatus));
  // Actions whose flows are not part of this build answer a clear 501.
  router.Route("get", "/api/file", BindWhenReady(node, Download));
  router.Route("get", "/api/file/chunk/upload", BindWhenReady(node, GetUploadedChunks));
  router.Route("post", "/api/file/chunk/upload", BindWhenReady(node, UploadChunk));
  router.Route("get", "/api/version/report", Bind(node, NotAvailable));
  router.Route("get", "/api/version/detect", Bind(node, NotAvailable));
  router.Route("get", "/api/version/releaseInfo", Bind(node, NotAvailable));
  router.Route("get", "/api/version/download", Bind(node, NotAvailable));
}

}  // namespace velmor::apisvr
