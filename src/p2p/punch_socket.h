// The sockets of one hole-punch attempt: the port it holds (a listener on
// every IPv4 interface at an ephemeral port, with address and port reuse)
// and the dial from that same port to the other side's public address.
//
// Thread-safety: a PunchListener belongs to the attempt that opened it;
// DialFrom may be called from any task (never an I/O thread).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "io/runtime.h"

namespace velmor::p2p {

class PunchListener {
 public:
  // Opens the port; an error when no socket could be bound.
  static std::pair<std::unique_ptr<PunchListener>, base::Error> Open(io::Runtime& runtime);
  ~PunchListener();
  PunchListener(const PunchListener&) = delete;
  PunchListener& operator=(const PunchListener&) = delete;

  // The bound address: 0.0.0.0 and the port. Dials and tracker queries of
  // the attempt bind to it.
  boost::asio::ip::tcp::endpoint Local() const { return local_; }

  // A connection from `remote` that the kernel completed on this port (the
  // other side's SYN arrived before this side dialled, which happens where
  // no NAT drops it, e.g. on one host). Other queued connections are
  // closed. Never waits.
  std::optional<boost::asio::ip::tcp::socket> TakeFrom(const boost::asio::ip::tcp::endpoint& remote,
                                                       const io::Strand& strand);

  void Close();

 private:
  explicit PunchListener(io::Runtime& runtime);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
};

// Dials `remote` from `local` (address and port reuse) within `timeout` on
// `clock`, or until `ctx` ends; the socket runs on `strand`. A failed dial
// frees its socket.
std::pair<std::optional<boost::asio::ip::tcp::socket>, base::Error> DialFrom(
    const base::Context& ctx, io::Runtime& runtime, base::Clock& clock, const io::Strand& strand,
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
    base::Duration timeout);

}  // namespace velmor::p2p
