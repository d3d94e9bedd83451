/*
 * Takes over an upgraded HTTP connection as a WebSocket session. WsSession completes the
 * handshake, registers with ServerCore and hands a Handle to the user's handler on a base::Go
 * task. Handle calls are posted through Dispatch to the connection's executor, where the Do* steps
 * and their flags run; only read_paused_ is written from other threads. Outgoing messages wait in
 * a bounded SendQueue with one write in flight, and overflowing it cuts the client off. The paths
 * that end a connection all lead to Finish, which calls the close handler at most once.
 */
#include "http/ws_session.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>

#include "base/go.h"
#include "io/send_queue.h"
#include "log/log.h"

namespace velmor::http::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

template <typename Stream>
class WsSession : public Connection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using MessageHandler = WebSocketStream::MessageHandler;
  using CloseHandler = WebSocketStream::CloseHandler;

  // queue_ is built from core_'s settings, which works because core_ is declared, and so
  // initialized, first.
  WsSession(std::shared_ptr<ServerCore> core, Stream stream, std::string remote)
      : core_(std::move(core)),
        ws_(std::move(stream)),
        remote_(std::move(remote)),
        queue_({core_->settings.max_websocket_queue_messages,
                core_->settings.max_websocket_queue_bytes}) {}

  ~WsSession() override { core_->Unregister(this); }

  void Accept(UpgradeRequest upgrade, Request request, WebSocketHandler handler) {
    // Clears the deadline from the HTTP phase and hands timeouts to Beast's suggested server
    // settings; a message over the configured maximum fails the read.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(core_->settings.max_websocket_message_bytes);
    auto self = this->shared_from_this();
    // Request and handler sit in a shared pair so the completion handler can carry them by copy.
    auto pending = std::make_shared<std::pair<Request, WebSocketHandler>>(std::move(request),
                                                                          std::move(handler));
    // A failed handshake just drops self: nothing was registered and no handler runs.
    ws_.async_accept(upgrade, [self, pending](beast::error_code ec) {
      if (ec) return;
      // If ServerCore refuses the registration the socket is closed and the handler never runs.
      if (!self->core_->Register(self, /*is_new=*/false)) {
        beast::get_lowest_layer(self->ws_).close();
        return;
      }
      self->registered_ = true;
      // The Handle keeps the session alive for as long as the user's handler holds it.
      std::unique_ptr<WebSocketStream> stream = std::make_unique<Handle>(self);
      auto shared_stream = std::make_shared<std::unique_ptr<WebSocketStream>>(std::move(stream));
      bool started = base::Go([pending, shared_stream] {
        pending->second(std::move(pending->first), std::move(*shared_stream));
      });
      // The task pool is full: the node is busy.
      if (!started) beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Orderly close with going_away; messages already queued still go out first.
  void CloseIfIdle() override {
    Dispatch(
        [self = this->shared_from_this()] { self->DoClose(websocket::close_code::going_away); });
  }

  // Closes the socket without a closing handshake.
  void ForceClose() override {
    Dispatch([self = this->shared_from_this()] { self->CloseNow(base::Error("http: server closed")); });
  }

  // The WebSocketStream the handler holds; it closes the connection when dropped.
  class Handle : public WebSocketStream {
   public:
    explicit Handle(std::shared_ptr<WsSession> session) : session_(std::move(session)) {}
    // Dropping the handle starts a normal close; once the session is closing or finished DoClose
    // does nothing.
    ~Handle() override { Close(); }

    void Start(MessageHandler on_message, CloseHandler on_close) override {
      auto s = session_;
      // Shared so that, if Dispatch refuses the task, the handler is still here to report the
      // close.
      auto close_once = std::make_shared<CloseHandler>(std::move(on_close));
      bool posted = s->Dispatch([s, on_message = std::move(on_message), close_once]() mutable {
        s->DoStart(std::move(on_message), std::move(*close_once));
      });
      // The server stopped before the connection could start: it is gone.
      if (!posted && *close_once) (*close_once)(base::Error("http: server closed"));
    }
    void Send(std::string message, bool binary) override {
      auto s = session_;
      s->Dispatch([s, message = std::move(message), binary]() mutable {
        s->DoSend(std::move(message), binary);
      });
    }
    void Close() override {
      auto s = session_;
      s->Dispatch([s] { s->DoClose(websocket::close_code::normal); });
    }
    // Only sets a flag: a pending read still completes, and OnRead then stops instead of reading
    // on.
    void PauseReading() override { session_->read_paused_ = true; }
    void ResumeReading() override {
      auto s = session_;
      s->read_paused_ = false;
      // The flags are checked again when the task runs, so a PauseReading in between wins and a
      // second read is never started beside a pending one.
      s->Dispatch([s] {
        if (s->started_ && !s->reading_ && !s->finished_ && !s->read_paused_) s->DoRead();
      });
    }
    std::string RemoteAddress() const override { return session_->remote_; }

   private:
    std::shared_ptr<WsSession> session_;
  };

 private:
  static constexpr int kBinary = 1;  // a queued message's flags

  template <typename Fn>
  bool Dispatch(Fn&& fn) {
    // Answers false when the core refuses the post; Start relies on this to report a close itself.
    return core_->Post(ws_.get_executor(), std::forward<Fn>(fn));
  }

  void DoStart(MessageHandler on_message, CloseHandler on_close) {
    // A second Start is ignored.
    if (started_) return;
    started_ = true;
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    // The connection ended before Start; the reason Finish saved is reported now.
    if (finished_) {
      Finish(finish_reason_);
      return;
    }
    DoRead();
  }

  void DoRead() {
    reading_ = true;
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      // Beast's closed error marks the peer's closing handshake, a clean end reported as an empty
      // error; any other error carries its message.
      Finish(ec == websocket::error::closed ? base::Error() : base::Error(ec.message()));
      return;
    }
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    try {
      // The message was copied out and the buffer emptied first, so the next read starts on an
      // empty buffer.
      if (on_message_) on_message_(std::move(message), ws_.got_binary());
    } catch (const std::exception& e) {
      // An I/O thread must never unwind: drop the connection instead.
      Finish(base::Errorf("websocket message handler failed: {}", e.what()));
      return;
    }
    // While paused no read is pending, which is why CloseNow must then finish the session itself.
    if (read_paused_ || finished_) return;  // ResumeReading reads on
    DoRead();
  }

  void DoSend(std::string message, bool binary) {
    if (finished_ || closing_) return;
    // A client that stopped reading is cut off before its queue grows
    // without bound; one message may always wait, however large.
    if (!queue_.Push(std::move(message), binary ? kBinary : 0)) return CutOff();
    // Only the push that makes the queue non-empty starts a write; later ones are chained by the
    // write completion.
    if (queue_.Size() == 1) DoWrite();
  }

  void CutOff() {
    log::With({{"remote", remote_},
               {"queued", queue_.Size()},
               {"bytes", queue_.Bytes()}})
        .Warnf("websocket client stopped reading, connection closed");
    // The message being written stays until its write fails.
    queue_.KeepOnlyFront();
    // Set before CloseNow so further sends and DoClose calls are ignored.
    closing_ = true;
    CloseNow(base::Error("websocket send queue full"));
  }

  // Closes the socket: a pending read fails and finishes the connection;
  // without one (reading paused, or not started) it finishes here.
  void CloseNow(base::Error reason) {
    beast::get_lowest_layer(ws_).close();
    if (!reading_) Finish(std::move(reason));
  }

  void DoWrite() {
    // The frame type follows each message's own flags, set just before its write.
    ws_.binary(queue_.Front().flags == kBinary);
    ws_.async_write(beast::net::buffer(queue_.Front().data),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (self->queue_.Empty()) return;  // cut off meanwhile
                      self->queue_.Pop();
                      if (ec) {
                        // After a failed write nothing more can be sent, so the remaining messages
                        // are dropped.
                        self->queue_.Clear();
                        self->CloseNow(base::Error(ec.message()));
                        return;
                      }
                      // Messages queued before Close() still go out first.
                      if (!self->queue_.Empty()) {
                        self->DoWrite();
                      } else if (self->closing_) {
                        self->StartClose();
                      }
                    });
  }

  void DoClose(websocket::close_code code) {
    if (closing_ || finished_) return;
    closing_ = true;
    close_code_ = code;
    if (queue_.Empty()) StartClose();  // else after the write in progress
  }

  void StartClose() {
    queue_.Clear();
    ws_.async_close(close_code_, [self = this->shared_from_this()](beast::error_code ec) {
      // Without a pending read nobody else sees the end: finish here.
      bool no_reader = !self->started_ || !self->reading_;
      // With a pending read, OnRead sees the end and finishes; a failed close also closes the
      // socket here.
      if (no_reader || ec) beast::get_lowest_layer(self->ws_).close();
      if (no_reader) self->Finish(ec ? base::Error(ec.message()) : base::Error());
    });
  }

  void Finish(base::Error reason) {
    if (registered_) {
      core_->Unregister(this);
      registered_ = false;
    }
    // Before Start there is no close handler yet: the reason is saved for DoStart and reported_
    // stays false.
    if (!started_) {
      finished_ = true;
      finish_reason_ = reason;
      return;
    }
    // reported_ keeps the close handler to at most one call, however many paths reach Finish.
    if (reported_) return;
    reported_ = true;
    finished_ = true;
    beast::get_lowest_layer(ws_).close();
    // Moving out on_close_ and clearing on_message_ releases the handlers, which may hold the
    // Handle and through it this session.
    auto on_close = std::move(on_close_);
    on_message_ = nullptr;
    try {
      if (on_close) on_close(reason);
    } catch (const std::exception&) {
      // Nothing is left to clean up; an I/O thread must not unwind.
    }
  }

  std::shared_ptr<ServerCore> core_;  // first: the io_context outlives the socket
  websocket::stream<Stream> ws_;
  std::string remote_;
  beast::flat_buffer buffer_;
  io::SendQueue queue_;  // flags: kBinary for a binary message
  MessageHandler on_message_;
  CloseHandler on_close_;
  std::atomic<bool> read_paused_{false};  // set from any thread by the handle
  bool reading_ = false;                  // a read is pending
  bool registered_ = false;
  bool started_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool reported_ = false;
  base::Error finish_reason_;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

}  // namespace

template <typename Stream>
void StartWebSocketSession(const std::shared_ptr<ServerCore>& core, Stream stream,
                           UpgradeRequest upgrade, Request request, WebSocketHandler handler) {
  // Read before request is moved into Accept.
  std::string remote = request.RemoteAddress();
  auto session = std::make_shared<WsSession<Stream>>(core, std::move(stream), std::move(remote));
  session->Accept(std::move(upgrade), std::move(request), std::move(handler));
}

// Explicit instantiations for the two stream types the header declares.
template void StartWebSocketSession<PlainStream>(const std::shared_ptr<ServerCore>&, PlainStream,
                                                 UpgradeRequest, Request, WebSocketHandler);
template void StartWebSocketSession<TlsStream>(const std::shared_ptr<ServerCore>&, TlsStream,
                                               UpgradeRequest, Request, WebSocketHandler);

}  // namespace velmor::http::detail
