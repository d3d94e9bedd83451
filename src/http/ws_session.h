// Internal: WebSocket connections taken over from an HTTP connection.
//
// Thread-safety: every member runs on the connection's strand; the public
// WebSocketStream calls post there.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <string>

#include "http/server_core.h"

namespace velmor::http::detail {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Completes the WebSocket handshake for `upgrade` on `stream` and, once it
// succeeds, runs `handler` on a task with `request` and the connection.
template <typename Stream>
void StartWebSocketSession(const std::shared_ptr<ServerCore>& core, Stream stream,
                           UpgradeRequest upgrade, Request request, WebSocketHandler handler);

}  // namespace velmor::http::detail
