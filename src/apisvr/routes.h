// The REST routes of the web server and the life route's controller.
//
// Every route reaches the node's parts through the node handle it was
// registered with. The file routes need the store: until the node is ready
// (node::Ready) they answer 503 {"Error": kNotReady} (not_ready.h) and
// read nothing else of the handle.
//
// Thread-safety: handlers run concurrently, one task per request.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "env/config.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// Binds every REST route of `node` to its method and action.
void RegisterRestRoutes(http::Router& router, const biz::DrivePtr& node);

// GET "/api/life": {"AllReady":..., "ReadyParts":[...] or null, "NumParts":...}
// from the node's readiness registry.
void ReportStatus(const biz::Drive& node, http::Request& request, http::Response& response);

// Answers a route whose action is not available on this build yet: 501
// with a JSON object naming the route.
void NotAvailable(const biz::Drive& node, http::Request& request, http::Response& response);

// Whether JSON answers are compact (run mode "prod") or indented.
bool CompactJson(const env::config& config);

}  // namespace velmor::apisvr
