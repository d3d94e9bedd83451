// TrackerCore: what a tracker's listeners and connections share: the
// options, the records, the replay guard of a private network, and the
// registry of open TCP connections (bounded, closed all at once at stop).
// Internal to the tracker server.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "p2p/tracker_book.h"
#include "p2p/tracker_replay.h"
#include "p2p/tracker_server.h"

namespace velmor::p2p {

class TrackerCore {
 public:
  explicit TrackerCore(TrackerOptions options);

  const TrackerOptions& Options() const { return options_; }
  TrackerBook& Book() { return book_; }

  // The bytes to send back for one request's bytes from `source`: sealed
  // and opened on a private network (a bad tag or a replayed request is
  // dropped); nullopt when nothing is to be sent.
  std::optional<std::string> Answer(std::string_view data, const std::string& source);
  // Drops dead records and replay bindings.
  void Sweep();

  // Registers an open connection from `host`, whose `close` ends it; false
  // (nothing registered) when `maxConnections` are open already, or
  // `maxConnectionsPerHost` from that host.
  bool AddConnection(const void* id, const std::string& host, std::function<void()> close);
  void RemoveConnection(const void* id);
  std::size_t Connections() const;
  // Closes every open connection and waits up to `bound` until all are gone.
  bool CloseConnections(base::Duration bound);

 private:
  const TrackerOptions options_;
  TrackerBook book_;
  ReplayGuard replay_;
  mutable std::mutex mu_;
  std::condition_variable gone_;
  struct Connection {
    std::string host;
    std::function<void()> close;
  };
  std::map<const void*, Connection> connections_;  // guarded by mu_
  std::map<std::string, std::size_t> perHost_;     // guarded by mu_: open connections by host
};

// "host:port" of an endpoint as peers see it: an IPv4 address mapped into
// IPv6 (a dual-stack socket) as plain IPv4, an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::address& address, unsigned short port);

}  // namespace velmor::p2p
