// The REST routes of the web server and the life route's controller.
//
// Thread-safety: handlers run concurrently, one task per request.
#pragma once

#include "apisvr/http/request.h"
#include "apisvr/http/response.h"
#include "apisvr/http/router.h"

namespace velmor::apisvr {

// Binds every REST route to its method and action.
void RegisterRestRoutes(http::Router& router);

// GET "/api/life": {"AllReady":..., "ReadyParts":[...] or null, "NumParts":...}.
void ReportStatus(http::Request& request, http::Response& response);

// Answers a route whose action is not available on this build yet: 501
// with a JSON object naming the route.
void NotAvailable(http::Request& request, http::Response& response);

// Whether JSON answers are compact (run mode "prod") or indented.
bool CompactJson();

}  // namespace velmor::apisvr
