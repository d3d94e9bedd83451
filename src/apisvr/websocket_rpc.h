// webSocketRPC: the Hprose RPC endpoint at "/api/wsrpc".
//
// Over WebSocket every binary message is a 4-byte request id followed by an
// Hprose request; the answer is one binary message with the same id and the
// Hprose reply. Messages are handled concurrently, each on a task of its
// own; text messages and messages shorter than 4 bytes are ignored. Plain
// HTTP on the same path: POST carries one request and answers its reply,
// GET answers the function list, OPTIONS answers empty; other methods 400.
//
// The service publishes the push topics "ip", "logining" and "tip"
// (time-out 120 s, heartbeat 3 s) and logs subscribe, unsubscribe and
// connection-close events.
//
// Requests from a page of another origin are refused (403 over HTTP, the
// connection closed over WebSocket): otherwise any web site the user opens
// could drive the local node. Clients that send no Origin (programs) pass.
//
// The endpoint is an object its web server owns; calls run under the
// root context it was made with (the node's), so ending that context ends
// every call and push poll.
//
// Thread-safety: all members may be called from any task.
#pragma once

#include <memory>

#include "apisvr/hprose/service.h"
#include "apisvr/http/request.h"
#include "apisvr/http/response.h"
#include "apisvr/http/websocket.h"
#include "apisvr/rpc_methods.h"
#include "base/context.h"

namespace velmor::apisvr {

class webSocketRPC {
 public:
  // Serves `service`; calls and connections derive their contexts from `root`.
  webSocketRPC(std::shared_ptr<hprose::Service> service, base::Context root);

  hprose::Service& Service() { return *service_; }

  // Answers a plain HTTP request on the endpoint's path.
  void ServeHttp(http::Request& request, http::Response& response);
  // Takes over an upgraded connection.
  void ServeWebSocket(const http::Request& request, std::unique_ptr<http::WebSocketStream> ws);

 private:
  std::shared_ptr<hprose::Service> service_;
  base::Context root_;
};

// The push topics the UI subscribes to.
inline constexpr const char* kPushTopics[] = {"ip", "logining", "tip"};

// Makes the RPC endpoint under `root` with `methods` registered and the
// push topics published; the caller owns it.
std::shared_ptr<webSocketRPC> NewWebSocketRPC(const base::Context& root,
                                              std::shared_ptr<RPCMethods> methods);

// True when the request carries no Origin, or one naming the request's own host.
bool IsSameOrigin(const http::Request& request);

}  // namespace velmor::apisvr
