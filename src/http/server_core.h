// Internal: the state a Server shares with its connections.
//
// The core holds the I/O runtime (shared with the rest of the node, or the
// server's own), the TLS context and the connection registry. Connections
// and handler tasks hold the core by shared_ptr, and the core holds the
// runtime, so the io_context outlives every socket even when a handler
// finishes after the Server object is gone. Handler threads reach a
// connection only by Post(), which refuses once the runtime stops, so no
// posted work is ever stranded.
//
// A connection stays in the registry from its start until it is destroyed
// or closed by Stop (also while it lingers after its last answer), so Stop
// reaches every open socket and knows when they are all closed.
//
// Thread-safety: the fields marked "guarded by mu" are read and written
// under `mu`; `requests` is thread-safe; the rest are set before the
// listener starts and read-only afterwards.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/memory_budget.h"
#include "http/server.h"
#include "base/context.h"
#include "io/gate.h"
#include "io/runtime.h"

namespace velmor::http::detail {

namespace asio = boost::asio;

// A live connection, HTTP or WebSocket, as the server's Stop sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection if it waits for a request (HTTP) or at once
  // with a close handshake (WebSocket).
  virtual void CloseIfIdle() = 0;
  // Closes the socket now; pending reads and writes fail.
  virtual void ForceClose() = 0;
};

struct ServerCore {
  ServerSettings settings;
  Handler handler;
  std::map<std::string, WebSocketHandler, std::less<>> ws_handlers;
  std::vector<HeadCheck> head_checks;
  io::RuntimePtr runtime;  // set by Start
  std::optional<asio::ssl::context> tls;
  std::shared_ptr<MemoryBudget> body_memory;
  // Cancelled when Stop begins: the parent of every deferred answer's context.
  base::Context stop_ctx;
  base::CancelFunc stop_cancel;

  // Requests dispatched and not yet answered; closed when Stop begins.
  io::Gate requests;

  std::mutex mu;
  std::condition_variable cv;  // notified when a connection leaves the registry
  bool started = false;          // guarded by mu
  bool stopping = false;         // guarded by mu
  bool listener_closed = false;  // guarded by mu
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by mu

  ServerCore(ServerSettings s, Handler h)
      : settings(std::move(s)),
        handler(std::move(h)),
        body_memory(std::make_shared<MemoryBudget>(settings.max_body_memory)) {
    std::tie(stop_ctx, stop_cancel) = base::WithCancel(base::Context());
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  // Adds a connection; false once stopping, or for a new connection when
  // `max_connections` are open (the caller closes it).
  bool Register(const std::shared_ptr<Connection>& c, bool is_new) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    if (is_new && connections.size() >= settings.max_connections) return false;
    connections[c.get()] = c;
    return true;
  }
  // True while `max_connections` are open.
  bool Full() {
    std::lock_guard lock(mu);
    return connections.size() >= settings.max_connections;
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
    if (connections.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> Live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [raw, weak] : connections) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  // Counts a request in flight; false once stopping.
  bool BeginRequest() { return requests.Enter(); }
  void EndRequest() { requests.Leave(); }
  // Queues `fn` on `executor` while the runtime runs; false afterwards.
  template <typename Executor, typename Fn>
  bool Post(const Executor& executor, Fn&& fn) {
    return runtime->Post(executor, std::forward<Fn>(fn));
  }
};

// Starts serving one accepted TCP connection (plain or TLS per settings).
void StartHttpSession(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::socket socket);

}  // namespace velmor::http::detail
