// The node's local web server: the interface-file filter, the static
// folders, the RPC endpoint and the REST routes, served in the background.
//
// Thread-safety: StartWebServer and StopWebServer are called once each,
// from the start-up and the shutdown.
#pragma once

#include <memory>

#include "apisvr/http/router.h"
#include "apisvr/http/server.h"
#include "base/error.h"

namespace velmor::apisvr {

// Builds the router in registration order: static folders, the
// interface-file filter, "/api/wsrpc", then the REST routes.
std::shared_ptr<http::Router> NewRouter();

// Registers everything and starts serving on HTTPAddr:HTTPPort (HTTPS when
// EnableHTTPS is on). A listen failure is logged at error level and the
// node goes on without its web interface; it is also answered.
base::Error StartWebServer();

// Closes the listener and every connection; logs "http server closed".
void StopWebServer();

// The port the server listens on (0 when it is not running).
std::uint16_t WebServerPort();

}  // namespace velmor::apisvr
