// Relayed transfer connections: ConnPubsub, whose bytes travel as
// publications on "Transfer_ConnPubsub" addressed to one peer, and
// pubsubRouter, which keeps one such connection per remote peer.
//
// Every Write becomes one publication (one framed message). Every
// publication received from a peer goes to that peer's connection through
// a bounded buffer; the connection's Listen decodes it. A connection that
// hits a bad message closes and leaves the router at once, so the next use
// for that peer makes a fresh one; an idle one is closed 30 minutes after
// its last lookup. The router keeps at most kMaxConns connections, closing
// the one looked up longest ago to make room.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/expiring_cache.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "transfer/peer_conns.h"

namespace velmor::pubsub {
class Pubsub;
}

namespace velmor::transfer {

class Transfer;
class pubsubRouter;

inline constexpr std::string_view kConnPubsubTopic = "Transfer_ConnPubsub";

class ConnPubsub : public Conn, public std::enable_shared_from_this<ConnPubsub> {
 public:
  // Publications buffered for the decoder at most.
  static constexpr std::size_t kBufferedPayloads = 16;

  ConnPubsub(std::shared_ptr<pubsubRouter> owner, std::string srcPeerId, std::string dstPeerId);

  // Closes and leaves the router; always succeeds.
  base::Error Close() override;
  std::string ConnId() override;
  void Listen(const base::Context& ctx, Handler handler) override;
  std::string LocalPeerId() override { return srcPeerId_; }
  std::string RemotePeerId() override { return dstPeerId_; }
  // Blocks until relayed bytes arrive or the connection closes.
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override;
  // Publishes `data` (one framed message) to the remote peer; answers its
  // full length (publications are not acknowledged).
  std::pair<std::size_t, base::Error> Write(std::string_view data) override;

  // Hands a received payload to the decoder, waiting up to `wait` for
  // room; false when closed or not taken in time.
  bool Deliver(std::string payload, base::Duration wait);
  bool IsClosed() const { return closedSignal_.Fired(); }
  // Closes without telling the router (the router has already let go).
  void closeLocal();

  // "ConnPubsub <src> <-> <dst>".
  std::string LogName() const;

 private:
  const std::weak_ptr<pubsubRouter> owner_;
  const std::string srcPeerId_;
  const std::string dstPeerId_;
  base::Chan<std::string> payloads_{kBufferedPayloads};
  base::Signal closedSignal_;
  std::mutex mu_;
  std::string id_;       // guarded by mu_
  std::mutex readMu_;    // one reader at a time
  std::string pending_;  // bytes taken but not yet read; guarded by readMu_
};

class pubsubRouter : public std::enable_shared_from_this<pubsubRouter> {
 public:
  static constexpr std::size_t kMaxConns = 1024;
  static constexpr auto kConnTTL = std::chrono::minutes(30);
  // How long a received publication waits for room in its connection.
  static constexpr auto kDeliverWait = std::chrono::milliseconds(500);

  explicit pubsubRouter(Transfer* owner);
  ~pubsubRouter();
  // Subscribes "Transfer_ConnPubsub".
  void Setup();
  // Unsubscribes and closes every relayed connection.
  void Close();
  // The relayed connection to `remotePeerId`, made on first use; each
  // lookup restarts its 30-minute expiry.
  ConnPtr GetConn(const std::string& remotePeerId);

  // Publishes one payload to `remotePeerId`.
  void Publish(const std::string& remotePeerId, std::string_view data);
  // Drops `conn` from the cache when it is the peer's current connection.
  void Forget(const std::string& remotePeerId, const ConnPubsub* conn);
  // A publication received on the topic.
  void OnPublication(const std::string& fromPeerId, std::string payload);

 private:
  std::shared_ptr<ConnPubsub> getConn(const std::string& remotePeerId);
  // Closes the connection looked up longest ago; caller holds mu_.
  void evictOldestLocked();

  // What the router needs of its transfer, copied so that connections
  // still in use never reach a transfer that has gone.
  const std::weak_ptr<Transfer> transfer_;
  const std::string peerId_;
  const std::shared_ptr<pubsub::Pubsub> ps_;
  const base::ClockPtr clock_;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;  // makes lookup-or-create and removal atomic
  bool closed_ = false;  // guarded by mu_
  base::ExpiringCache<std::string, std::shared_ptr<ConnPubsub>> conns_;
  // The time of each peer's last lookup, to find the oldest; may hold
  // peers whose entry has expired (pruned as it grows). Guarded by mu_.
  std::map<std::string, base::TimePoint> lastLookup_;
};

}  // namespace velmor::transfer
