// Conn: one established peer connection (a punched TCP connection, plain
// or under mutual TLS). Its reads and writes block the calling task (never
// an I/O thread: the socket lives on the node's io::Runtime) and each is
// bounded by the connection's timeout; Close from any thread ends them.
// On a plain socket the task itself makes the socket calls, waiting on the
// runtime only while the socket is not ready; under TLS every read and
// write runs on the runtime.
//
// Thread-safety: one reader and one writer may run at once; Close may be
// called from any thread, more than once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace velmor::p2p {

// The bound of each Read and Write until SetTimeout changes it.
inline constexpr base::Duration kConnTimeout = std::chrono::minutes(2);

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into `buf`; an error at the end of the stream,
  // on a time-out or once closed.
  virtual std::pair<std::size_t, base::Error> Read(std::span<char> buf) = 0;
  // Writes all of `data` (or fails).
  virtual std::pair<std::size_t, base::Error> Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
  // The bound of each Read and Write from now on.
  virtual void SetTimeout(base::Duration timeout) = 0;
  // "host:port" of the other end.
  virtual std::string RemoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace velmor::p2p
