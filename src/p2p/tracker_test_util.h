// Loopback sockets for the tracker tests: blocking, every wait bounded by
// a generous receive time-out, closed with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/test_util.h"

namespace velmor::p2p::testing {

// How long a test waits for a datagram or bytes that should come.
inline constexpr int kReceiveBoundSeconds = 10;

inline sockaddr_in Loopback(int port) { return base::testing::LoopbackV4(port); }

// A new socket of `type` bound to an ephemeral loopback port: the socket
// and the port.
inline std::pair<int, int> BoundLoopback(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

class LoopbackSocket {
 public:
  // type: SOCK_DGRAM (bound to an ephemeral loopback port) or SOCK_STREAM
  // (connected to `port`; Connected() tells whether that worked).
  LoopbackSocket(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    timeval bound{kReceiveBoundSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr = Loopback(type == SOCK_DGRAM ? 0 : port);
    if (type == SOCK_DGRAM) {
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool Connected() const { return ok_; }

  // "127.0.0.1:port" of this end, as a tracker sees it.
  std::string Addr() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  bool SendTo(int port, std::string_view data) {
    sockaddr_in addr = Loopback(port);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr) == static_cast<ssize_t>(data.size());
  }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // One datagram or one read; nullopt after the bound, at the end of the
  // stream or on an error.
  std::optional<std::string> Receive() {
    std::string buf(4096, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Without waiting: whether the other end closed the stream (bytes
  // waiting count as "not closed").
  bool PeerClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace velmor::p2p::testing
