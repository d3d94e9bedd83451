// The check that keeps pages of other web sites away from the server.
//
// A page the user opens elsewhere can make the browser send requests to a
// local server: directly (then the browser adds an Origin field naming the
// page's site) or through DNS rebinding (a name of the attacker's that
// resolves to 127.0.0.1: then the Host field carries that name). The
// check refuses both before routing and before a WebSocket upgrade:
// - when the server listens on loopback, the Host field must name this
//   machine ("localhost", 127.0.0.0/8, ::1) or one of the allowed host
//   names, with or without port: else 403 "forbidden host";
// - an Origin field must name the request's own site: the server's scheme
//   (https over TLS, http otherwise), the Host field's host and its port
//   (the scheme's default when absent), compared without regard to case:
//   else 403 "cross-site request refused". "Origin: null" is foreign.
//   Requests without Origin (programs, same-site navigation) pass.
//
// Thread-safety: pure functions; the check keeps only its rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/head_check.h"
#include "http/request.h"

namespace velmor::http {

struct SiteRules {
  bool loopback_only = false;              // the server listens on loopback
  std::vector<std::string> allowed_hosts;  // more host names accepted then (no port)
};

// True when `address` (a listen address or host name, no port) is
// "localhost" or a loopback IP address.
bool IsLoopbackName(std::string_view address);

// True when the request has no Origin field, or one naming the request's
// own scheme, host and port.
bool IsSameSite(const Request& request);

// The head check applying `rules` as described above.
HeadCheck SiteCheck(SiteRules rules);

}  // namespace velmor::http
