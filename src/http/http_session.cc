// One HTTP connection: reads requests, runs each on a task, writes answers.
//
// States on the connection's strand: kIdle (waiting for a request), kReading
// (header or body arriving), kHandling (the handler task owns the
// request), kWaiting (the handler returned with a deferred answer: the
// connection watches the client until the answer is ready), kClosed. Only
// one request is handled at a time; the next is read once the answer is
// written.
#include <sys/sendfile.h>
#include <array>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <tuple>

#include "http/budget_body.h"
#include "http/deferred_answer.h"
#include "http/http_time.h"
#include "http/multipart_body.h"
#include "http/server_core.h"
#include "http/url.h"
#include "http/ws_session.h"
#include "base/go.h"
#include "log/log.h"

namespace velmor::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kTlsShutdownTime = std::chrono::seconds(2);
constexpr std::size_t kFirstReadBytes = 4096;

std::string RemoteText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// A malformed request (as opposed to a connection that ended or timed out).
bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

template <typename Message>
void CopyHeaders(const Headers& from, Message& to) {
  for (const auto& [name, value] : from.Fields()) {
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    to.insert(name, value);
  }
  if (!from.Has("Date"))
    to.set(bhttp::field::date, FormatHttpTime(std::chrono::system_clock::now()));
}

template <typename Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(std::shared_ptr<ServerCore> core, Stream stream, asio::any_io_executor executor,
              std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        executor_(std::move(executor)),
        remote_(std::move(remote)),
        sink_(this) {}

  ~HttpSession() override { core_->Unregister(this); }

  void Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Lowest().expires_after(core_->settings.read_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->DoClose();
                                self->DoRead();
                              });
    } else {
      DoRead();
    }
  }

  void CloseIfIdle() override {
    core_->Post(executor_, [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle && self->buffer_.size() == 0) self->Lowest().close();
    });
  }

  // The closed connection leaves the registry at once, even while a late
  // handler still holds it: Stop waits only for open sockets.
  void ForceClose() override {
    core_->Post(executor_, [self = this->shared_from_this()] {
      self->Lowest().close();
      self->core_->Unregister(self.get());
    });
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWaiting, kClosed };

  // The answer's framing, decided when a streamed head is sent.
  struct Streaming {
    bool chunked = false;
    bool keep_alive = false;
  };

  class Sink : public ResponseSink {
   public:
    explicit Sink(HttpSession* session) : session_(session) {}
    base::Error SendHead(int status, const Headers& headers, bool chunked) override {
      return session_->SendHead(status, headers, chunked);
    }
    base::Error SendBody(std::string_view data) override { return session_->SendBody(data); }
    base::Error SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
      return session_->SendFile(fd, offset, length);
    }
    std::shared_ptr<DeferredResponse> Defer(Response& response) override {
      return session_->Defer(response);
    }

   private:
    HttpSession* session_;
  };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // ---- reading -------------------------------------------------------

  void DoRead() {
    if (core_->Stopping()) return DoClose();
    state_ = State::kIdle;
    if (buffer_.size() > 0) return ReadHeader();
    // Between requests the idle time-out applies; once a request's first
    // bytes are in, its whole header must follow within the read time-out.
    Lowest().expires_after(core_->settings.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(kFirstReadBytes),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          self->buffer_.commit(n);
          if (ec) return self->DoClose();
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    state_ = State::kReading;
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(core_->settings.max_header_bytes));
    // The real limit is checked once the header tells which applies. (An
    // empty optional would compare as exceeded, hence the largest value.)
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Lowest().expires_after(core_->settings.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *header_parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  // The request as the handlers will see it, or the answer that refuses it.
  std::pair<std::optional<Request>, HeadVerdict> ReadHead() {
    auto& head = header_parser_->get();
    std::string method(head.method_string());
    auto [target, terr] = ParseRequestTarget(head.target(), method);
    if (terr) return {std::nullopt, {400, terr.Text()}};
    auto [request, err] = Request::Make(std::move(method), std::move(target.origin_form));
    if (err) return {std::nullopt, {400, err.Text()}};
    request.SetVersion(static_cast<int>(head.version()));
    for (const auto& field : head) request.MutableHeader().Add(field.name_string(), field.value());
    request.SetRemoteAddress(remote_);
    request.SetTls(std::is_same_v<Stream, TlsStream>);
    if (auto verdict = CheckFraming(request)) return {std::nullopt, verdict};
    if (!target.authority.empty()) {
      // An absolute-form target names the host instead of the Host field.
      if (!IsValidHostField(target.authority)) return {std::nullopt, {400, "malformed request target"}};
      request.MutableHeader().Set("Host", target.authority);
    }
    for (const auto& check : core_->head_checks) {
      if (auto verdict = check(request)) return {std::nullopt, verdict};
    }
    return {std::move(request), {}};
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return AnswerAndClose(431, "request header too large");
    if (ec && IsParseError(ec)) return AnswerAndClose(400, "400 Bad Request");
    if (ec) return DoClose();

    auto& head = header_parser_->get();
    request_version_ = head.version();
    request_keep_alive_ = head.keep_alive();
    auto [request, verdict] = ReadHead();
    if (verdict) return AnswerAndClose(verdict.status, verdict.text);

    if (beast::websocket::is_upgrade(head)) {
      auto it = core_->ws_handlers.find(request->Path());
      if (it != core_->ws_handlers.end()) return Upgrade(std::move(*request), it->second);
    }
    request_ = std::move(request);
    if (header_parser_->is_done()) return Dispatch();

    std::uint64_t limit = core_->settings.max_body_bytes;
    std::string content_type = request_->Header("Content-Type");
    bool multipart = IsMultipartForm(content_type);
    if (multipart) limit = core_->settings.multipart.max_form_bytes;
    auto length = header_parser_->content_length();
    if (length && *length > limit) return AnswerAndClose(413, "request body too large");
    std::string boundary;
    if (multipart) {
      base::Error berr;
      std::tie(boundary, berr) = MultipartBoundary(content_type);
      if (berr) return AnswerAndClose(400, berr.Text());
    }
    auto hold = core_->body_memory->NewHold();
    if (!multipart && length && !hold->Resize(static_cast<std::size_t>(*length))) {
      return AnswerAndClose(503, kBusyText);
    }

    auto read_body = [self = this->shared_from_this(), multipart, limit, boundary, hold] {
      self->ReadBody(multipart, limit, boundary, hold);
    };
    if (request_version_ >= 11 && EqualFold(request_->Header("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(core_->settings.write_timeout);
      asio::async_write(
          stream_, asio::buffer(kContinue),
          [self = this->shared_from_this(), read_body](beast::error_code wec, std::size_t) {
            if (wec) return self->DoClose();
            read_body();
          });
      return;
    }
    read_body();
  }

  void ReadBody(bool multipart, std::uint64_t limit, const std::string& boundary,
                std::shared_ptr<MemoryBudget::Hold> hold) {
    Lowest().expires_after(core_->settings.read_timeout);
    auto self = this->shared_from_this();
    if (multipart) {
      form_parser_.emplace(std::move(*header_parser_));
      form_parser_->body_limit(limit);
      auto& body = form_parser_->get().body();
      body.parser = std::make_shared<MultipartParser>(boundary, core_->settings.multipart,
                                                      core_->settings.spool_dir);
      body.hold = std::move(hold);
      bhttp::async_read(stream_, buffer_, *form_parser_,
                        [self](beast::error_code ec, std::size_t) { self->OnBody(ec); });
    } else {
      body_parser_.emplace(std::move(*header_parser_));
      body_parser_->body_limit(limit);
      body_parser_->get().body().hold = std::move(hold);
      bhttp::async_read(stream_, buffer_, *body_parser_,
                        [self](beast::error_code ec, std::size_t) { self->OnBody(ec); });
    }
    header_parser_.reset();
  }

  void OnBody(beast::error_code ec) {
    if (form_parser_) {
      auto& body = form_parser_->get().body();
      if (body.over_budget) return AnswerAndClose(503, kBusyText);
      if (body.error) {
        int status = body.parser->LimitExceeded() ? 413 : body.parser->StorageFailed() ? 500 : 400;
        return AnswerAndClose(status, body.error.Text());
      }
    } else if (body_parser_ && body_parser_->get().body().over_budget) {
      return AnswerAndClose(503, kBusyText);
    }
    if (ec == bhttp::error::body_limit) return AnswerAndClose(413, "request body too large");
    if (ec && IsParseError(ec)) return AnswerAndClose(400, "400 Bad Request");
    if (ec) return DoClose();
    if (form_parser_) {
      auto& body = form_parser_->get().body();
      request_->SetForm(body.parser->TakeForm());
      request_->KeepWithRequest(std::move(body.hold));
      form_parser_.reset();
    } else {
      auto& body = body_parser_->get().body();
      request_->SetBody(std::move(body.text));
      request_->KeepWithRequest(std::move(body.hold));
      body_parser_.reset();
    }
    Dispatch();
  }

  void Upgrade(Request request, const WebSocketHandler& handler) {
    state_ = State::kClosed;
    core_->Unregister(this);
    Lowest().expires_never();
    StartWebSocketSession<Stream>(core_, std::move(stream_), header_parser_->release(),
                                  std::move(request), handler);
  }

  // ---- handling ------------------------------------------------------

  void Dispatch() {
    header_parser_.reset();
    if (!core_->BeginRequest()) return DoClose();
    request_open_ = true;
    state_ = State::kHandling;
    Lowest().expires_never();
    streaming_ = Streaming();
    handler_returned_ = false;
    answer_ready_ = false;
    deferred_.reset();
    auto request = std::make_shared<Request>(std::move(*request_));
    request_.reset();
    bool head_request = request->Method() == "HEAD";
    response_ = std::make_shared<Response>(&sink_, head_request);
    auto self = this->shared_from_this();
    bool started = base::Go([self, request, response = response_, head_request] {
      bool failed = false;
      try {
        self->core_->handler(*request, *response);
      } catch (const std::exception& e) {
        log::With({{"error", std::string(e.what())}, {"path", request->Path()}})
            .Errorf("http handler failed");
        failed = true;
      } catch (...) {
        log::With({{"path", request->Path()}}).Errorf("http handler failed");
        failed = true;
      }
      bool deferred = response->Deferred();
      auto answer = response;
      if (failed && !response->Committed()) {
        // A deferred Response belongs to its handle now: answer with a fresh one.
        answer = std::make_shared<Response>(&self->sink_, head_request);
        answer->SendError(500, "500 Internal Server Error");
        failed = false;
        deferred = false;
      }
      bool posted = self->core_->Post(self->executor_, [self, answer, failed, deferred] {
        self->HandlerReturned(*answer, failed, deferred);
      });
      if (!posted) self->EndRequestOnce();
    });
    if (!started) {
      // The task pool is full: the node is busy.
      Response busy(&sink_, head_request);
      busy.SendError(503, kBusyText);
      Finish(busy, false);
    }
  }

  void HandlerReturned(Response& answer, bool failed, bool deferred) {
    handler_returned_ = true;
    if (!deferred) {
      // A handler that deferred and then failed leaves its handle void.
      if (deferred_) deferred_->Abandon();
      deferred_.reset();
      return Finish(answer, failed);
    }
    if (state_ == State::kClosed) return ClientGone();
    state_ = State::kWaiting;
    if (answer_ready_) return WriteDeferred();
    WatchClient();
  }

  // ---- deferred answers ----------------------------------------------

  // Called by Response::Defer on the handler's thread.
  std::shared_ptr<DeferredResponse> Defer(Response& response) {
    if (&response != response_.get()) return nullptr;
    auto [ctx, cancel] = base::WithCancel(core_->stop_ctx);
    auto self = this->shared_from_this();
    auto deferred = std::make_shared<DeferredAnswer>(response_, ctx, cancel, [self] {
      bool posted = self->core_->Post(self->executor_, [self] { self->OnDeferredReady(); });
      if (!posted) self->EndRequestOnce();
    });
    // Read on the strand only after the handler's return is posted there.
    deferred_ = deferred;
    return deferred;
  }

  void OnDeferredReady() {
    answer_ready_ = true;
    if (state_ == State::kClosed) return EndRequestOnce();
    if (!handler_returned_ || state_ != State::kWaiting) return;  // HandlerReturned writes it
    if (watching_) {
      // The watch's completion writes it.
      beast::error_code ec;
      Lowest().socket().cancel(ec);
      return;
    }
    WriteDeferred();
  }

  void WriteDeferred() {
    if (deferred_) deferred_->Release();
    deferred_.reset();
    state_ = State::kHandling;
    Finish(*response_, false);
  }

  // Waits for the client to send or close while a deferred answer is
  // pending. Bytes it sends (a pipelined request) are kept in the buffer,
  // up to the header limit; past that the client is no longer watched.
  void WatchClient() {
    watching_ = true;
    Lowest().socket().async_wait(tcp::socket::wait_read,
                                 [self = this->shared_from_this()](beast::error_code ec) {
                                   self->OnClientActivity(ec);
                                 });
  }

  void OnClientActivity(beast::error_code ec) {
    watching_ = false;
    if (state_ != State::kWaiting) return;
    if (answer_ready_) return WriteDeferred();
    if (ec) return ClientGone();
    beast::error_code aec;
    std::size_t available = Lowest().socket().available(aec);
    // Readable with nothing to read: the client closed or reset the connection.
    if (aec || available == 0) return ClientGone();
    std::size_t limit = core_->settings.max_header_bytes;
    if (buffer_.size() >= limit) return;
    watching_ = true;
    stream_.async_read_some(
        buffer_.prepare(std::min(available, limit - buffer_.size())),
        [self = this->shared_from_this()](beast::error_code rec, std::size_t n) {
          self->watching_ = false;
          self->buffer_.commit(n);
          if (self->state_ != State::kWaiting) return;
          if (self->answer_ready_) return self->WriteDeferred();
          if (rec) return self->ClientGone();
          self->WatchClient();
        });
  }

  // The client left while its answer was deferred: the wait ends now and
  // nothing is written.
  void ClientGone() {
    if (deferred_) deferred_->Abandon();
    deferred_.reset();
    response_.reset();
    EndRequestOnce();
    state_ = State::kClosed;
    Lowest().close();
  }

  void EndRequestOnce() {
    if (request_open_.exchange(false)) core_->EndRequest();
  }

  bool KeepAlive(const Headers& headers) const {
    return request_keep_alive_ && !core_->Stopping() &&
           !EqualFold(headers.Get("Connection"), "close");
  }

  void Finish(Response& res, bool failed) {
    if (state_ == State::kClosed) return EndRequestOnce();
    auto self = this->shared_from_this();
    if (!res.Committed()) {
      auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
      msg->version(request_version_);
      msg->result(static_cast<unsigned>(res.Status()));
      CopyHeaders(res.Header(), *msg);
      bool bodyless = StatusHasNoBody(res.Status());
      if (!bodyless) {
        // A HEAD answer may announce the length its GET would have.
        if (!res.HeadRequest() || !res.Header().Has("Content-Length")) {
          msg->content_length(res.Body().size());
        }
        if (!res.HeadRequest()) msg->body() = res.TakeBody();
      }
      bool keep = KeepAlive(res.Header());
      msg->keep_alive(keep);
      Lowest().expires_after(core_->settings.write_timeout);
      bhttp::async_write(stream_, *msg, [self, msg, keep](beast::error_code ec, std::size_t) {
        self->OnWritten(ec, keep);
      });
      return;
    }
    bool keep = streaming_.keep_alive && !failed && !broken_;
    if (streaming_.chunked) {
      static const std::string kLastChunk = "0\r\n\r\n";
      Lowest().expires_after(core_->settings.write_timeout);
      asio::async_write(
          stream_, asio::buffer(kLastChunk),
          [self, keep](beast::error_code ec, std::size_t) { self->OnWritten(ec, keep); });
      return;
    }
    bool bodyless = res.HeadRequest() || StatusHasNoBody(res.Status());
    bool complete = bodyless || !res.DeclaredLength() || res.Streamed() == *res.DeclaredLength();
    OnWritten({}, keep && complete);
  }

  void OnWritten(beast::error_code ec, bool keep_alive) {
    EndRequestOnce();
    response_.reset();
    Lowest().expires_never();
    if (ec || !keep_alive) return DoClose();
    DoRead();
  }

  // ---- streamed answers (called on the handler's thread) ---------------

  // Runs `start(done)` on the strand and waits for `done(ec)`, bounded.
  template <typename Start>
  base::Error RunOnStrand(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    auto self = this->shared_from_this();
    bool posted = core_->Post(executor_, [self, start = std::move(start), promise]() mutable {
      if (self->state_ == State::kClosed || self->broken_) {
        promise->set_value(asio::error::not_connected);
        return;
      }
      start([self, promise](beast::error_code ec) {
        if (ec) self->broken_ = true;
        promise->set_value(ec);
      });
    });
    if (!posted) return base::Error("http: server closed");
    auto bound = core_->settings.write_timeout + std::chrono::seconds(5);
    if (future.wait_for(bound) != std::future_status::ready) {
      return base::Error("http: write timed out");
    }
    try {
      if (auto ec = future.get()) return base::Error(ec.message());
    } catch (const std::future_error& e) {
      return base::Error("http: server closed");
    }
    return {};
  }

  base::Error SendHead(int status, const Headers& headers, bool chunked) {
    auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
    msg->result(static_cast<unsigned>(status));
    CopyHeaders(headers, *msg);
    bool close_requested = EqualFold(headers.Get("Connection"), "close");
    return RunOnStrand([this, msg, chunked, close_requested](auto done) {
      Streaming s;
      s.keep_alive = request_keep_alive_ && !core_->Stopping() && !close_requested;
      s.chunked = chunked;
      if (chunked && request_version_ < 11) {
        // HTTP/1.0 has no chunks: the body ends when the connection does.
        s.chunked = false;
        s.keep_alive = false;
      }
      streaming_ = s;
      msg->version(request_version_);
      msg->keep_alive(s.keep_alive);
      if (s.chunked) msg->chunked(true);
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*msg);
      Lowest().expires_after(core_->settings.write_timeout);
      bhttp::async_write_header(stream_, *sr,
                                [this, msg, sr, done](beast::error_code ec, std::size_t) {
                                  Lowest().expires_never();
                                  done(ec);
                                });
    });
  }

  base::Error SendBody(std::string_view data) {
    auto bytes = std::make_shared<std::string>(data);
    return RunOnStrand([this, bytes](auto done) {
      auto frame = std::make_shared<std::string>();
      if (streaming_.chunked) *frame = fmt::format("{:x}\r\n", bytes->size());
      std::array<asio::const_buffer, 3> buffers = {
          asio::buffer(*frame), asio::buffer(*bytes),
          asio::buffer(streaming_.chunked ? std::string_view("\r\n") : std::string_view())};
      Lowest().expires_after(core_->settings.write_timeout);
      asio::async_write(stream_, buffers,
                        [this, bytes, frame, done](beast::error_code ec, std::size_t) {
                          Lowest().expires_never();
                          done(ec);
                        });
    });
  }

  // Sends file bytes: with sendfile(2) on a plain connection (no chunk
  // framing), in slices so that each wait is bounded by write_timeout;
  // over TLS (or chunked) by large reads through SendBody.
  base::Error SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!streaming_.chunked) {
        constexpr std::uint64_t kSlice = 64u << 20;
        while (length > 0) {
          auto slice = std::make_shared<FileSlice>(
              FileSlice{fd, offset, std::min<std::uint64_t>(length, kSlice)});
          std::uint64_t n = slice->left;
          if (base::Error err =
                  RunOnStrand([this, slice](auto done) { SendFileSlice(slice, done); })) {
            return err;
          }
          offset += n;
          length -= n;
        }
        return {};
      }
    }
    return ResponseSink::SendFileDefault(
        fd, offset, length, [this](std::string_view d) { return SendBody(d); });
  }

  struct FileSlice {
    int fd;
    std::uint64_t offset;
    std::uint64_t left;
  };

  // On the strand: sendfile until the slice is out, waiting for the socket
  // to take more whenever it is full.
  template <typename Done>
  void SendFileSlice(std::shared_ptr<FileSlice> slice, Done done) {
    auto& sock = Lowest().socket();
    beast::error_code nb_ec;
    sock.native_non_blocking(true, nb_ec);
    if (nb_ec) return done(nb_ec);
    while (slice->left > 0) {
      off_t off = static_cast<off_t>(slice->offset);
      ssize_t n = ::sendfile(sock.native_handle(), slice->fd, &off,
                             static_cast<std::size_t>(std::min<std::uint64_t>(slice->left, 1u << 30)));
      if (n > 0) {
        slice->offset += static_cast<std::uint64_t>(n);
        slice->left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return done(asio::error::eof);  // the file is shorter than declared
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return done(beast::error_code(errno, boost::system::system_category()));
      }
      // The socket is full: wait until it takes more (a stalled client is
      // cut off by RunOnStrand's bound and the connection's close).
      sock.async_wait(asio::socket_base::wait_write,
                      asio::bind_executor(executor_, [this, slice, done](beast::error_code ec) {
                        if (ec) return done(ec);
                        SendFileSlice(slice, done);
                      }));
      return;
    }
    done(beast::error_code());
  }

  // ---- closing -------------------------------------------------------

  void AnswerAndClose(int status, std::string text) {
    state_ = State::kReading;
    // What a refused request holds (budget, spooled parts) goes now.
    body_parser_.reset();
    form_parser_.reset();
    request_.reset();
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(request_version_ ? request_version_ : 11);
    msg->result(static_cast<unsigned>(status));
    msg->set(bhttp::field::content_type, kTextContentType);
    msg->set(bhttp::field::date, FormatHttpTime(std::chrono::system_clock::now()));
    msg->body() = text + "\n";
    msg->prepare_payload();
    msg->keep_alive(false);
    Lowest().expires_after(core_->settings.write_timeout);
    bhttp::async_write(stream_, *msg,
                       [self = this->shared_from_this(), msg](beast::error_code, std::size_t) {
                         self->DoClose(/*unread=*/true);
                       });
  }

  // Closes the connection. `unread`: the client may still be sending (a
  // refused body), so its bytes are drained for a moment first.
  void DoClose(bool unread = false) {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    // The connection stays registered until destroyed, so Stop can cut the
    // linger short.
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Lowest().expires_after(kTlsShutdownTime);
      stream_.async_shutdown([self](beast::error_code) { self->Lowest().close(); });
    } else {
      // Close the sending side, then read off what the client still sends
      // for a moment, so the last answer is not lost to a reset. With
      // nothing left to read, closing at once loses nothing and frees the
      // descriptor now.
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Lowest().close();
      std::size_t pending = Lowest().socket().available(ec);
      if (!unread && !ec && pending == 0 && buffer_.size() == 0) return Lowest().close();
      Linger(0);
    }
  }

  void Linger(std::size_t drained) {
    if (drained > kLingerBytes) return Lowest().close();
    linger_buffer_.resize(16 * 1024);
    Lowest().expires_after(kLingerTime);
    Lowest().async_read_some(
        asio::buffer(linger_buffer_),
        [self = this->shared_from_this(), drained](beast::error_code ec, std::size_t n) {
          if (ec) return self->Lowest().close();
          self->Linger(drained + n);
        });
  }

  static constexpr const char* kBusyText = "server busy, try again later";

  std::shared_ptr<ServerCore> core_;  // first: the io_context outlives the socket
  Stream stream_;
  asio::any_io_executor executor_;
  std::string remote_;
  Sink sink_;
  beast::flat_buffer buffer_;
  State state_ = State::kIdle;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<BudgetedStringBody>> body_parser_;
  std::optional<bhttp::request_parser<MultipartBody>> form_parser_;
  std::optional<Request> request_;
  bool request_keep_alive_ = false;
  unsigned request_version_ = 11;
  Streaming streaming_;
  bool broken_ = false;  // a streamed write failed: the connection cannot be reused
  std::string linger_buffer_;

  // The request being handled. Set on the strand before the handler's task
  // starts; response_ and deferred_ are then used by that task (Defer) and,
  // after its return is posted, by the strand.
  std::shared_ptr<Response> response_;
  std::shared_ptr<DeferredAnswer> deferred_;
  std::atomic<bool> request_open_{false};  // counted in core_->requests, not yet ended
  bool handler_returned_ = false;          // strand only
  bool answer_ready_ = false;              // strand only: the deferred answer was finished
  bool watching_ = false;                  // strand only: a watch of the client is pending
};

}  // namespace

void StartHttpSession(const std::shared_ptr<ServerCore>& core, tcp::socket socket) {
  std::string remote = RemoteText(socket);
  asio::any_io_executor executor = socket.get_executor();
  std::shared_ptr<Connection> connection;
  std::function<void()> run;
  if (core->tls) {
    auto s = std::make_shared<HttpSession<TlsStream>>(
        core, TlsStream(std::move(socket), *core->tls), executor, std::move(remote));
    connection = s;
    run = [s] { s->Run(); };
  } else {
    auto s = std::make_shared<HttpSession<PlainStream>>(core, PlainStream(std::move(socket)),
                                                        executor, std::move(remote));
    connection = s;
    run = [s] { s->Run(); };
  }
  if (!core->Register(connection, /*is_new=*/true)) return;
  asio::dispatch(executor, std::move(run));
}

}  // namespace velmor::http::detail
