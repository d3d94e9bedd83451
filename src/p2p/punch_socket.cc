/*
 * Opens the sockets of one hole-punch attempt on one shared local port. Open builds a non-blocking
 * IPv4 acceptor on an ephemeral port with address and port reuse, and records the endpoint it is
 * bound to. DialFrom binds a new socket to that endpoint and connects it through RunOp on the
 * given strand. TakeFrom drains connections the kernel already completed on the listener and keeps
 * only the one from the expected remote.
 */
#include "p2p/punch_socket.h"

#include <sys/socket.h>

#include <boost/asio/socket_base.hpp>

#include "p2p/punch_op.h"

namespace velmor::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Several sockets of the attempt (listener, tracker queries, dials) share
// one local port: each sets both options before binding.
template <typename Socket>
void SetReuse(Socket& s, boost::system::error_code& ec) {
  // Both options must be set before bind. A failure of the first skips the second and leaves ec
  // set for the caller.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.set_option(ReusePort(true), ec);
}

// How many unaccepted connections a listener holds; only the one from the
// other side matters.
constexpr int kBacklog = 4;

}  // namespace

PunchListener::PunchListener(io::Runtime& runtime) : acceptor_(runtime.Io()) {}

PunchListener::~PunchListener() {
  Close();
}

std::pair<std::unique_ptr<PunchListener>, base::Error> PunchListener::Open(io::Runtime& runtime) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PunchListener> l(new PunchListener(runtime));
  boost::system::error_code ec;
  l->acceptor_.open(tcp::v4(), ec);
  if (!ec) SetReuse(l->acceptor_, ec);
  if (!ec) l->acceptor_.bind(tcp::endpoint(tcp::v4(), 0), ec);
  if (!ec) l->acceptor_.listen(kBacklog, ec);
  // Non-blocking mode makes accept in TakeFrom fail with would_block on an empty queue instead of
  // waiting; that is what ends its loop.
  if (!ec) l->acceptor_.non_blocking(true, ec);
  // Port 0 was bound, so the kernel's chosen port is only known by reading it back here.
  if (!ec) l->local_ = l->acceptor_.local_endpoint(ec);
  // On any failure `l` is destroyed here, and its destructor closes the acceptor.
  if (ec) return {nullptr, base::Errorf("listen tcp failed:{}", ec.message())};
  return {std::move(l), base::Error()};
}

std::optional<tcp::socket> PunchListener::TakeFrom(const tcp::endpoint& remote,
                                                   const io::Strand& strand) {
  while (acceptor_.is_open()) {
    // A socket from another address goes out of scope at the end of the iteration and is closed,
    // which is how other queued connections are dropped.
    tcp::socket s(strand);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    // would_block (empty queue) or a closed acceptor ends the call with nothing.
    if (ec) return std::nullopt;
    auto from = s.remote_endpoint(ec);
    // The comparison covers address and port. A socket whose remote endpoint cannot be read is
    // dropped too.
    if (!ec && from == remote) return std::optional<tcp::socket>(std::move(s));
  }
  return std::nullopt;
}

void PunchListener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

std::pair<std::optional<tcp::socket>, base::Error> DialFrom(
    const base::Context& ctx, io::Runtime& runtime, base::Clock& clock, const io::Strand& strand,
    const tcp::endpoint& local, const tcp::endpoint& remote, base::Duration timeout) {
  // Shared so that the start and cancel closures keep the socket alive even after a timed-out wait
  // returns.
  auto sock = std::make_shared<tcp::socket>(strand);
  boost::system::error_code ec;
  sock->open(remote.protocol(), ec);
  if (!ec) SetReuse(*sock, ec);
  if (!ec && local.protocol() == remote.protocol()) sock->bind(local, ec);
  if (ec) return {std::nullopt, base::Error(ec.message())};
  OpResult res = RunOp(
      runtime, strand, clock, timeout, ctx, nullptr,
      [sock, remote](OpDone done) {
        sock->async_connect(remote, [sock, done](auto e) { done(e, 0); });
      },
      [sock] {
        boost::system::error_code ignored;
        sock->close(ignored);
      });
  if (res.timedOut) return {std::nullopt, base::Error("i/o timeout")};
  if (res.closed) return {std::nullopt, base::Error("operation was canceled")};
  if (res.ec) return {std::nullopt, base::Error(res.ec.message())};
  // The connected socket is moved out; the empty shell is freed with the last closure holding it.
  return {std::optional<tcp::socket>(std::move(*sock)), base::Error()};
}

}  // namespace velmor::p2p
