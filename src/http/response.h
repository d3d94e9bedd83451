// Response: the answer a handler builds, buffered or streamed.
//
// A buffered answer is a status, header fields and a body string; the
// server sends it when the handler returns (adding Content-Length). A
// streamed answer starts with Commit(): the status line and header fields
// go out at once, and every later Write is sent to the client before it
// returns, so content of any size passes through a small buffer. A
// streamed answer with a Content-Length header sends exactly that many
// bytes (a longer Write is refused, a shorter one makes the server close
// the connection); without one it is sent in chunks.
//
// For a HEAD request body bytes are counted but never sent.
//
// A handler that must wait for an event (a push message) without holding
// its thread calls Defer(): it may then return at once, the connection
// keeps waiting, and the answer goes out when the DeferredResponse handle
// is finished, from any thread.
//
// Thread-safety: one Response belongs to one handler task; use it from one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include "http/headers.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::http {

// The content type of JSON answers.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The content type of text answers.
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

class Response;

// A buffered answer written after its handler returned (Response::Defer).
//
// The holder fills Answer() and calls Finish() once; the server then
// writes it. Context() is cancelled when the answer is no longer wanted as
// such: the client closed or reset the connection (nothing will be
// written; the holder should stop waiting and let go), or the server is
// stopping (Finish soon: the answer still goes out, then the connection
// closes). The holder must bound its own wait.
//
// Thread-safety: Finish and Context may be called from any thread; fill
// Answer() from one thread at a time, before Finish.
class DeferredResponse {
 public:
  virtual ~DeferredResponse() = default;
  // The answer to fill: status, header fields and body (no streaming).
  virtual Response& Answer() = 0;
  // Cancelled once the client has gone or the server is stopping.
  virtual const base::Context& Context() const = 0;
  // Sends the answer as filled; only the first call counts, and none after
  // the client has gone.
  virtual void Finish() = 0;
};

// Where a streamed answer goes; the server implements it per connection.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the status line and header fields (chunked framing when
  // `chunked`); answers an error when the connection failed.
  virtual base::Error SendHead(int status, const Headers& headers, bool chunked) = 0;
  // Sends body bytes and returns once they were handed to the connection.
  virtual base::Error SendBody(std::string_view data) = 0;
  // Sends `length` bytes of the open file `fd` from `offset` as body bytes
  // (sendfile(2) on a plain connection, large reads over TLS) and returns
  // once they were handed to the connection. The default reads the file in
  // large pieces through SendBody.
  virtual base::Error SendFile(int fd, std::uint64_t offset, std::uint64_t length);
  // The default's work: `length` bytes of `fd` from `offset` read in 1 MiB
  // pieces and handed to `send`.
  static base::Error SendFileDefault(int fd, std::uint64_t offset, std::uint64_t length,
                                     const std::function<base::Error(std::string_view)>& send);
  // Makes `response` a deferred answer (see Response::Defer); null when
  // the connection cannot wait for one.
  virtual std::shared_ptr<DeferredResponse> Defer(Response& response) = 0;
};

class Response {
 public:
  // A response for a server connection (`sink`) or, without one, a purely
  // buffered response (handler tests read Status(), Header() and Body()).
  explicit Response(ResponseSink* sink = nullptr, bool head_request = false)
      : sink_(sink), head_request_(head_request) {}

  int Status() const { return status_; }
  // Sets the status; no effect once committed.
  void SetStatus(int status);
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  // The buffered body, or (without a sink) everything written.
  const std::string& Body() const { return body_; }
  // Replaces the buffered body; no effect once committed.
  void SetBody(std::string body);

  // Appends to the body, or sends at once when committed. Errors: the
  // connection failed, or the bytes exceed the declared Content-Length.
  base::Error Write(std::string_view data);
  // Appends (or, when committed, sends) `length` bytes of the open file
  // `fd` from `offset`, without copying them through the handler when the
  // connection can send a file itself. Errors as Write, or a read failure.
  base::Error WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Sends the status and header fields now; later writes stream. Answers
  // an error when already committed or when the connection failed.
  base::Error Commit();
  bool Committed() const { return committed_; }

  // Lets the handler return before the answer is ready: the server keeps
  // the connection waiting and writes the answer when the returned
  // handle's Finish runs (see DeferredResponse). Null when the answer was
  // committed or deferred already, or without a server connection. After
  // a successful Defer the handler must leave this Response to the handle.
  std::shared_ptr<DeferredResponse> Defer();
  bool Deferred() const { return deferred_; }
  bool HeadRequest() const { return head_request_; }

  // An error answer as plain text: the status, Content-Type text/plain,
  // "X-Content-Type-Options: nosniff", and `text` plus a line break.
  void SendError(int status, std::string_view text);
  // A JSON answer: status 200, "application/json; charset=utf-8", the value
  // indented by two spaces per level, or compact when `compact` (run mode
  // "prod"). A value that cannot be encoded (text that is not UTF-8)
  // answers 500 with the encoding error's text. Answers an error when the
  // response was already committed.
  base::Error Json(const nlohmann::ordered_json& value, bool compact);

  // For the server: the Content-Length of a streamed answer, the body
  // bytes streamed so far, and whether it streams in chunks.
  std::optional<std::uint64_t> DeclaredLength() const { return declared_length_; }
  // For the server: hands over the buffered body, leaving it empty.
  std::string TakeBody() {
    std::string body = std::move(body_);
    body_.clear();
    return body;
  }
  std::uint64_t Streamed() const { return streamed_; }
  bool Chunked() const { return chunked_; }

 private:
  ResponseSink* sink_;
  bool head_request_;
  int status_ = 200;
  Headers headers_;
  std::string body_;
  bool committed_ = false;
  bool deferred_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t streamed_ = 0;
};

// True when answers with this status never carry a body (1xx, 204, 304).
bool StatusHasNoBody(int status);

}  // namespace velmor::http
