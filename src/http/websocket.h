// WebSocketStream: one accepted WebSocket connection, handed to the
// handler registered for its path.
//
// The server has already completed the opening handshake. Messages are
// delivered after Start(), in order, on the connection's I/O thread: the
// message handler must return quickly and hand blocking work to
// base::Go. Send() queues a message and returns at once; queued messages
// go out in order. The close handler runs exactly once, when the
// connection ends for any reason (peer close, error, Close(), server
// Stop()), with an empty error for a clean close. Destroying the stream
// closes the connection.
//
// Thread-safety: Send, Close, PauseReading, ResumeReading and
// RemoteAddress may be called from any thread; Start is called once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmor::http {

class WebSocketStream {
 public:
  using MessageHandler = std::function<void(std::string message, bool binary)>;
  using CloseHandler = std::function<void(base::Error reason)>;

  virtual ~WebSocketStream() = default;

  // Starts reading; `on_message` gets every message, `on_close` the end.
  virtual void Start(MessageHandler on_message, CloseHandler on_close) = 0;
  // Queues one message (binary or text frame); dropped once closed.
  virtual void Send(std::string message, bool binary = true) = 0;
  // Starts the closing handshake; the close handler follows.
  virtual void Close() = 0;
  // Stops reading further messages until ResumeReading (a message already
  // being read may still arrive): for a handler with too much work in
  // progress, so a client that sends faster than it is served waits
  // instead of queueing work without bound.
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;
  // "address:port" of the client.
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace velmor::http
