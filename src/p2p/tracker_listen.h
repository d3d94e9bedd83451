// The tracker's sockets on the node's io::Runtime: a UDP listener (one
// datagram, one request, answered to its source), a TCP listener, and one
// session per accepted TCP connection (one read of at most 1024 bytes, one
// request; closed when idle for the tracker's idleTimeout). Each runs on a
// strand of its own. Internal to the tracker server.
//
// Lifecycle: Open binds, Start begins the loop, Close (from any thread)
// ends it; Ended fires once the loop has seen its end.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/signal.h"
#include "io/runtime.h"
#include "p2p/tracker_core.h"

namespace velmor::p2p {

// Bytes read per request: a longer request fails to decode.
inline constexpr std::size_t kTrackerReadBytes = 1024;

// What both listeners share: a socket on a strand of its own, the start
// and the end of its loop, and where it is bound. `Self` waits for the next
// datagram or connection in its Next().
template <typename Self, typename Socket>
class ListenLoop : public std::enable_shared_from_this<Self> {
 public:
  // Binds a new listener at `port` on the tracker's listen address.
  static std::pair<std::shared_ptr<Self>, base::Error> Open(std::shared_ptr<TrackerCore> core,
                                                            int port);
  // Begins the loop, on the strand.
  void Start();
  // Ends the loop (from any thread): the socket is closed on the strand.
  void Close();
  // Fired once the loop has ended (closed or failed).
  base::Signal& Ended() { return ended_; }
  const std::string& LocalAddr() const { return local_; }
  int Port() const { return port_; }

  ListenLoop(std::shared_ptr<TrackerCore> core, io::Strand strand)
      : core_(std::move(core)), strand_(std::move(strand)), socket_(strand_) {}

 protected:
  // Whether the loop goes on after a wait that ended with `ec`; if not,
  // fires Ended, after logging `what` unless the socket was closed.
  bool Continues(const boost::system::error_code& ec, std::string_view what);

  const std::shared_ptr<TrackerCore> core_;
  io::Strand strand_;
  Socket socket_;  // used on strand_
  base::Signal ended_;
  std::string local_;
  int port_ = 0;
};

class UdpListener : public ListenLoop<UdpListener, boost::asio::ip::udp::socket> {
 public:
  using ListenLoop::ListenLoop;
  void Next();

 private:
  void OnReceive(const boost::system::error_code& ec, std::size_t n);

  std::array<char, kTrackerReadBytes> buf_{};
  boost::asio::ip::udp::endpoint from_;
};

class TcpListener : public ListenLoop<TcpListener, boost::asio::ip::tcp::acceptor> {
 public:
  using ListenLoop::ListenLoop;
  void Next();

 private:
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
};

}  // namespace velmor::p2p
