// Checks that run on a request's head, before anything reads its body.
//
// The server runs CheckFraming on every request, then the checks given to
// Server::AddHeadCheck in order; the first refusal is answered (status and
// text as plain text) and the connection is closed, before any WebSocket
// upgrade and before a byte of the body is read.
//
// Thread-safety: pure functions; a HeadCheck runs on the I/O threads,
// concurrently, and must neither block nor keep per-request state.
#pragma once

#include <functional>
#include <string>

#include "http/request.h"

namespace velmor::http {

// What a check decides: status 0 lets the request go on.
struct HeadVerdict {
  int status = 0;
  std::string text;

  // True when the request is refused.
  explicit operator bool() const { return status != 0; }
};

// A check of a request's head (method, target, header fields, client).
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

// The message-framing rules (RFC 9112) Beast leaves to the server, which
// keep a body from being read as a second request:
// - an HTTP/1.1 request has exactly one Host field, an HTTP/1.0 request at
//   most one, and its value is a host with an optional port: else 400;
// - Transfer-Encoding: refused in HTTP/1.0 (400); in HTTP/1.1 its last
//   coding must be "chunked" (else 400, the body's length is unknown) and
//   no other coding is understood (501).
HeadVerdict CheckFraming(const Request& head);

// True when `host` has the form of a Host field value: a registered name,
// an IPv4 address or a bracketed IPv6 address, with an optional port.
bool IsValidHostField(std::string_view host);

// Splits "host:port" or "[v6]:port" into the host (lower case, without
// brackets) and the port text (empty when absent).
std::pair<std::string, std::string> SplitHostPort(std::string_view host);

}  // namespace velmor::http
