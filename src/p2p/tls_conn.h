// Mutual TLS over a punched TCP connection, with the network's credentials
// exactly as the overlay uses them: the network's authority is the only
// trust root, the node's own certificate is its identity, both ends must
// present a certificate, TLS 1.3 only.
//
// A simultaneous open has no natural client or server: the end with the
// smaller peer id (byte order) takes the server role, the other the client.
//
// Thread-safety: SecureConn may be called from any task (never an I/O
// thread).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "io/runtime.h"
#include "member/credentials.h"
#include "p2p/conn.h"

namespace velmor::p2p {

// The bound of the handshake.
inline constexpr base::Duration kTlsHandshakeTimeout = std::chrono::seconds(10);

// Whether this end takes the TLS server role towards `remotePeerId`.
bool IsTlsServer(const std::string& ownPeerId, const std::string& remotePeerId);

// Runs the handshake over `socket` (connected, on `strand`) and checks that
// the other end's certificate names `remotePeerId`; `ctx` ending stops it.
// Answers the secured connection, or an error after the socket was closed.
std::pair<ConnPtr, base::Error> SecureConn(const base::Context& ctx, const io::RuntimePtr& runtime,
                                           const base::ClockPtr& clock, io::Strand strand,
                                           boost::asio::ip::tcp::socket socket,
                                           const member::Credentials& creds,
                                           const std::string& remotePeerId);

}  // namespace velmor::p2p
