// WebServer: the node's local web server: the interface-file filter, the
// static folders, the RPC endpoint and the REST routes, served in the
// background.
//
// Before routing, and before a WebSocket upgrade, every request passes the
// site check (http::SiteCheck: on a loopback listen address only loopback
// Host names and HTTPAllowedHosts; an Origin only of the server's own
// site) and the route check (a body no route would take is refused with
// 404 before it is read).
//
// The server starts before the store: until the node is ready
// (node::Ready), the RPC endpoint and the file routes answer at once with
// the not-ready answer (not_ready.h) and read none of the parts the
// start-up fills; "/api/life", the interface files and the static folders
// are served from the start.
//
// The application owns one WebServer per node; it reaches the node's parts
// (settings, readiness registry, store, ...) through the node handle it was
// made with, so several servers (of several nodes) can run in one process.
// It serves on the node's I/O runtime (node->io), which the application
// stops after it; a handle without one (tests) gives the server its own.
//
// Thread-safety: Start and Stop are called from the start-up and the
// shutdown; Port may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "http/router.h"
#include "http/server.h"
#include "apisvr/websocket_rpc.h"
#include "base/error.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// Builds the router of `node` in registration order: static folders, the
// interface-file filter, "/api/wsrpc" (served by `rpc`), then the REST
// routes.
std::shared_ptr<http::Router> NewRouter(const biz::DrivePtr& node,
                                        std::shared_ptr<webSocketRPC> rpc);

// Sets the headers every answer of the web server carries: a strict
// Content-Security-Policy (own files only, no inline script or style) and
// "X-Content-Type-Options: nosniff".
void SetSecurityHeaders(http::Response& response);

class WebServer {
 public:
  // A server of `node`, not yet listening; node->config and node->life must
  // be set.
  explicit WebServer(biz::DrivePtr node);
  // Stops the server if it still runs.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Registers everything and starts serving on HTTPAddr:HTTPPort of the
  // node's settings (HTTPS when EnableHTTPS is on). A listen failure is
  // logged at error level and answered; the node goes on without its web
  // interface. Starting a running server answers an error.
  base::Error Start();

  // Closes the listener and every connection; logs "http server closed".
  // Does nothing when the server is not running.
  void Stop();

  // The port the server listens on (0 when it is not running).
  std::uint16_t Port() const;

 private:
  biz::DrivePtr node_;
  mutable std::mutex mu_;
  std::unique_ptr<http::Server> server_;  // guarded by mu_
};

}  // namespace velmor::apisvr
