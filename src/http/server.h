// Server: the HTTP/1.1 (and HTTPS) server that runs the handlers.
//
// The I/O threads of an io::Runtime (the node's, shared with its other
// sockets, or one the server makes for itself) accept connections, read
// requests and write answers; they never run handler code. Once a
// request's head is in, the head checks run (framing, then AddHeadCheck's,
// such as the site check and the router's "is there a route at all"); a
// refused request is answered and closed before its body is read or its
// WebSocket upgrade is accepted. Each request, once its body is in, runs on a task of its own
// (base::Go), so a handler may block as long as it needs; its answer is
// posted back to the connection. A handler that waits for an event defers
// its answer instead (Response::Defer) and returns; the connection then
// watches its client, and one that goes away ends the wait at once
// (the deferred answer's context is cancelled). Connections are kept alive
// between requests (HTTP/1.1).
//
// Bodies are limited in size and, while in memory, by a budget shared by
// all requests (503 past it); "multipart/form-data" bodies are parsed as
// they arrive (400 for a malformed body, 413 over a limit), their file
// parts written to the spool folder when one is set.
//
// A GET that asks for "Upgrade: websocket" on a path with a registered
// WebSocket handler becomes a WebSocket connection: the server completes
// the handshake and hands the request and the connection to that handler
// (on a task of its own). Other upgrade requests are routed as usual. A
// client that stops reading its WebSocket is cut off once its send queue
// passes its bound.
//
// Lifecycle: configure (SetWebSocketHandler, AddHeadCheck), Start, then
// Stop. Stop closes the listener, closes idle and WebSocket connections at
// once, cancels deferred answers (their holders answer at once), waits up
// to `stop_timeout` for requests in flight to be answered, then closes
// every connection that is left, waits (bounded) until the listener and
// every connection are closed, and returns. A handler still running after
// that finds its connection closed (its writes fail). A shared runtime
// goes on serving its other owners; a runtime the server made is stopped.
// Connections hold the runtime, so it outlives every socket.
//
// Thread-safety: Start, Stop and Port may be called from any thread;
// SetWebSocketHandler and AddHeadCheck only before Start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/head_check.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/websocket.h"
#include "base/error.h"
#include "io/runtime.h"

namespace velmor::http {

struct ServerSettings {
  std::string address;        // listen address; empty: all interfaces
  std::uint16_t port = 8080;  // 0: an ephemeral port, see Server::Port
  bool https = false;         // TLS with the two PEM files below
  std::string cert_file;
  std::string key_file;
  // The I/O runtime to serve on (the node's); its owner stops it after
  // the server. Null: the server makes its own with `io_threads` threads.
  io::RuntimePtr runtime;
  int io_threads = 2;
  std::size_t max_connections = 768;  // open HTTP and WebSocket connections; more wait to be accepted
  std::size_t max_header_bytes = 64u << 10;
  std::size_t max_body_bytes = 64u << 20;     // bodies other than multipart forms
  std::size_t max_body_memory = 128u << 20;   // bodies in memory, all requests together
  MultipartLimits multipart;                  // multipart forms (per part and whole)
  std::string spool_dir;  // folder for multipart file parts; empty: kept in memory
  std::size_t max_websocket_message_bytes = 16u << 20;
  std::size_t max_websocket_queue_bytes = 16u << 20;  // unsent bytes per WebSocket
  std::size_t max_websocket_queue_messages = 256;     // unsent messages per WebSocket
  std::chrono::milliseconds idle_timeout{120'000};  // a kept-alive connection's wait for a request
  std::chrono::milliseconds read_timeout{60'000};   // a request's header from its first byte; its body
  std::chrono::milliseconds write_timeout{60'000};  // one write to a client
  std::chrono::milliseconds stop_timeout{2'000};    // Stop's wait for requests in flight
};

// Takes over an upgraded connection; runs on a task of its own.
using WebSocketHandler = std::function<void(Request, std::unique_ptr<WebSocketStream>)>;

namespace detail {
struct ServerCore;
struct ServerRuntime;
}  // namespace detail

class Server {
 public:
  // A server answering every request with `handler` (usually a Router's).
  Server(ServerSettings settings, Handler handler);
  // Stops the server if it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hands WebSocket upgrade requests for exactly `path` to `handler`.
  void SetWebSocketHandler(std::string path, WebSocketHandler handler);
  // Adds a check of every request's head, run after the earlier ones.
  void AddHeadCheck(HeadCheck check);

  // Binds, listens and starts serving. Answers an error (e.g. "listen tcp
  // 127.0.0.1:8080: Address already in use", or a certificate that does
  // not load) and serves nothing when that fails; a second Start is an error.
  base::Error Start();
  // The bound port (the chosen one when settings.port was 0); 0 before Start.
  std::uint16_t Port() const;
  // Stops serving as described above; safe to call more than once.
  void Stop();

 private:
  std::shared_ptr<detail::ServerCore> core_;  // shared with connections and tasks
  std::unique_ptr<detail::ServerRuntime>
      runtime_;  // listener and an own runtime; guarded by core_->mu
};

// A handler that answers through `router` (kept alive by the handler).
Handler RouterHandler(std::shared_ptr<const Router> router);
// A head check answering 404 from the head when `router` has nothing that
// could answer the request (Router::MayServe) and it announces a body, so
// that body is never read.
HeadCheck RouteCheck(std::shared_ptr<const Router> router);

}  // namespace velmor::http
