// Tracker: the rendezvous service every node runs. A UDP and a TCP
// listener on the node's io::Runtime answer tracker requests from the
// records of a TrackerBook; a sweep drops dead records every 30 s on the
// node's clock. On a private network (a mac key) requests must be sealed
// under the network's datagram key and answers are sealed; anything else is
// dropped unanswered.
//
// Bounds, since everything arrives from strangers: the book's bounds, a
// 1024-byte read per request (one UDP datagram or one TCP read is one
// whole request), at most `maxConnections` TCP connections open at once and
// `maxConnectionsPerHost` from one host (more are closed at accept), and a
// TCP connection without a valid request for `idleTimeout` is closed.
//
// Lifecycle: Run (or StartTracker) opens the listeners and returns once
// `ctx` or the runtime's StopContext ended and every socket is closed.
// Thread-safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/node_clock.h"
#include "io/runtime.h"
#include "p2p/tracker_book.h"

namespace velmor::p2p {

class TrackerCore;

struct TrackerOptions {
  io::RuntimePtr runtime;
  base::ClockPtr clock = base::RealClock();
  // Empty: all interfaces (IPv6 and IPv4 where the machine has both).
  std::string listenAddr;
  // 0: a port the system picks; negative: the listener fails to open (the
  // failure is logged, the other steps run).
  int udpPort = 12060;
  int tcpPort = 12061;
  // The network's datagram key; empty on the open network (plain messages).
  std::string macKey;
  TrackerLimits limits;
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerHost = 32;
  base::Duration idleTimeout = std::chrono::seconds(10);
  base::Duration sweepEvery = std::chrono::seconds(30);
};

class Tracker {
 public:
  // `options.runtime` is required.
  explicit Tracker(TrackerOptions options);
  // Run must have returned.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Runs the flow "StartTracker": the steps StartExpireLoop, ListenUDP and
  // ListenTCP side by side, until `ctx` or the runtime stops.
  void Run(const base::Context& ctx);

  // The bound ports while listening, else 0.
  int UdpPort() const;
  int TcpPort() const;
  // TCP connections open now.
  std::size_t OpenConnections() const;
  TrackerBook& Book();

 private:
  void StartExpireLoop(const base::Context& ctx);
  void ListenUDP(const base::Context& ctx);
  void ListenTCP(const base::Context& ctx);

  std::shared_ptr<TrackerCore> core_;  // shared with the asynchronous handlers
  std::atomic<int> udpPort_{0};
  std::atomic<int> tcpPort_{0};
};

// A tracker with `options`, run until `ctx` ends (callers run it as a
// background task).
void StartTracker(const base::Context& ctx, TrackerOptions options);

}  // namespace velmor::p2p
