// webSocketRPC: the Hprose RPC endpoint at "/api/wsrpc".
//
// Over WebSocket every binary message is a 4-byte request id followed by an
// Hprose request; the answer is one binary message with the same id and the
// Hprose reply. Messages are handled concurrently, each on a task of its
// own (at most 8 at once per connection: past that the connection stops
// reading until one ends); text messages and messages shorter than 4 bytes
// are ignored. Plain
// HTTP on the same path: POST carries one request and answers its reply,
// GET answers the function list, OPTIONS answers empty; other methods 400.
//
// The service publishes the push topics "ip", "logining" and "tip"
// (time-out 120 s, heartbeat 3 s) and logs subscribe, unsubscribe and
// connection-close events.
//
// A call that waits (a push poll) holds no thread: over HTTP its answer is
// deferred (http::Response::Defer), and a client that closes its
// connection ends the wait at once. Waiting calls are bounded per client
// address and in all (WaitingLimits); a call past a bound is answered at
// once: 503 "too many waiting calls" over HTTP, an Hprose error with that
// text over WebSocket.
//
// Until the node is ready (the readiness check given at construction),
// every call is answered at once with kNotReady (not_ready.h): 503 over
// HTTP, an Hprose error over WebSocket; the function list is served.
//
// Requests from a page of another site are refused (403 over HTTP, the
// connection closed over WebSocket); the web server refuses them earlier
// still (http::SiteCheck). Clients that send no Origin (programs) pass.
//
// The endpoint is an object its web server owns; calls run under the
// root context it was made with (the node's), so ending that context ends
// every call and push poll.
//
// Thread-safety: all members may be called from any task.
#pragma once

#include <functional>
#include <memory>

#include "hprose/service.h"
#include "http/client_slots.h"
#include "http/request.h"
#include "http/response.h"
#include "http/websocket.h"
#include "apisvr/rpc_methods.h"
#include "base/context.h"

namespace velmor::apisvr {

// Bounds of the calls waiting for an answer (push polls), over HTTP and
// WebSocket together.
struct WaitingLimits {
  std::size_t per_client = 64;  // per client address
  std::size_t total = 512;      // in all
};

// The answer text of a call past a WaitingLimits bound.
inline constexpr const char* kTooManyWaiting = "too many waiting calls";

// Whether the node serves calls yet; checked once per call, before the
// call runs.
using ReadyFunc = std::function<bool()>;

class webSocketRPC {
 public:
  // Serves `service`; calls and connections derive their contexts from
  // `root`. An empty `ready` serves every call.
  webSocketRPC(std::shared_ptr<hprose::Service> service, base::Context root,
               WaitingLimits limits = {}, ReadyFunc ready = {});

  hprose::Service& Service() { return *service_; }

  // Answers a plain HTTP request on the endpoint's path.
  void ServeHttp(http::Request& request, http::Response& response);
  // Takes over an upgraded connection.
  void ServeWebSocket(const http::Request& request, std::unique_ptr<http::WebSocketStream> ws);
  // Calls waiting for an answer now, over HTTP and WebSocket together.
  std::size_t WaitingCalls() const { return waiting_->InUse(); }

 private:
  void ServePost(const http::Request& request, http::Response& response);

  std::shared_ptr<hprose::Service> service_;
  base::Context root_;
  ReadyFunc ready_;
  std::shared_ptr<http::ClientSlots> waiting_;  // calls waiting for an answer
};

// The push topics the UI subscribes to.
inline constexpr const char* kPushTopics[] = {"ip", "logining", "tip"};

// Makes the RPC endpoint under `root` with `methods` registered and the
// push topics published, serving calls once the methods' node is ready
// (node::Ready); the caller owns it.
std::shared_ptr<webSocketRPC> NewWebSocketRPC(const base::Context& root,
                                              std::shared_ptr<RPCMethods> methods,
                                              WaitingLimits limits = {});

}  // namespace velmor::apisvr
