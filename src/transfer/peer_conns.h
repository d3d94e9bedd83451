// Transfer connections and the registry of direct ones.
//
// Conn is what the transfer code reads messages from and writes them to,
// whether the bytes go over a punched TCP connection or are relayed
// through the overlay. PeerConns files the direct connections by remote
// peer id and connection id so that a sync can find one to a peer.
//
// Thread-safety: Conn implementations say their own; PeerConns is safe
// for concurrent use (one reader/writer lock).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::transfer {

struct message;

// One transfer connection to a remote peer.
class Conn {
 public:
  // Called with the connection a message arrived on and the message; the
  // handler may take the message's contents (a chunk's data moves on
  // without a copy).
  using Handler = std::function<void(std::shared_ptr<Conn>, message&)>;

  virtual ~Conn() = default;
  // Ends the connection; answers the result of closing what lies beneath.
  virtual base::Error Close() = 0;
  // A unique id of this connection, made on first use and then fixed.
  virtual std::string ConnId() = 0;
  // Decodes messages from the connection until it fails, closes or `ctx`
  // is cancelled, handing each one (but heartbeats) to `handler`.
  virtual void Listen(const base::Context& ctx, Handler handler) = 0;
  virtual std::string LocalPeerId() = 0;
  virtual std::string RemotePeerId() = 0;
  // Reads at least one byte into `buf`, or fails.
  virtual std::pair<std::size_t, base::Error> Read(std::span<char> buf) = 0;
  // Writes all of `data` in one write, or fails.
  virtual std::pair<std::size_t, base::Error> Write(std::string_view data) = 0;
  // Writes `head` framed with `chunkData` as its ChunkData, as Write does.
  virtual std::pair<std::size_t, base::Error> WriteMessage(const message& head,
                                                           std::string_view chunkData);
};
using ConnPtr = std::shared_ptr<Conn>;

// The registry of direct connections: remote peer id -> connection id ->
// connection. It holds at most `maxPerPeer` connections to one peer and
// `maxTotal` in all, so a peer that keeps connecting cannot grow it
// without end.
class PeerConns {
 public:
  explicit PeerConns(std::size_t maxPerPeer = 8, std::size_t maxTotal = 1024);

  // Files `conn` under its remote peer id and connection id. Answers false,
  // and files nothing, when a bound is reached: the caller then closes the
  // connection. Adding a connection already filed answers true.
  bool Add(const ConnPtr& conn);
  // Removes the connection; a peer left with no connection is removed.
  // Unknown ids are ignored.
  void Remove(const std::string& remotePeerId, const std::string& connId);
  // The peer's connections, in no fixed order; empty when it has none.
  std::vector<ConnPtr> GetConns(const std::string& remotePeerId) const;
  // The number of connections filed, over all peers.
  std::size_t Size() const;
  // The remote peers with at least one connection.
  std::vector<std::string> Peers() const;

 private:
  const std::size_t maxPerPeer_;
  const std::size_t maxTotal_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, ConnPtr>> conns_;  // guarded by mu_
  std::size_t size_ = 0;                                         // guarded by mu_
};

}  // namespace velmor::transfer
