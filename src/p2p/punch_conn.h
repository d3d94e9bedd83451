// Conn implementations over a socket of the node's io::Runtime: plain TCP
// and TLS. Each connection lives on its own strand; reads and writes run
// there and the calling task waits for them with the connection's timeout
// on the node's clock (RunOp). Close cancels what is pending and closes the
// socket; the socket is freed with the last owner.
//
// Thread-safety: as Conn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>

#include "base/node_clock.h"
#include "io/runtime.h"
#include "p2p/conn.h"

namespace velmor::p2p {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A plain connection over `socket`, which must be connected and run on
// `strand` (its executor).
ConnPtr NewPlainConn(io::RuntimePtr runtime, base::ClockPtr clock, io::Strand strand,
                     boost::asio::ip::tcp::socket socket);

// A connection over `stream`, whose handshake is done.
ConnPtr NewTlsConn(io::RuntimePtr runtime, base::ClockPtr clock, io::Strand strand,
                   std::shared_ptr<TlsStream> stream);

}  // namespace velmor::p2p
