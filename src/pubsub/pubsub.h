// Pubsub: a node of the two-tier publish/subscribe overlay.
//
// Every node runs one PeerSvr and dials it (the self client), so its own
// subscriptions live in its own server's registry like remote ones. An
// ordinary node also dials every configured seed peer, subscribes its
// topics there and hands its publications to them; a node without seeds
// is itself a seed and forwards what it receives. Nodes on one local
// network find each other by UDP discovery and publish to each other
// directly, over client connections ("LocalAreaNet") or over the server
// streams such peers opened.
//
// Start-up order: NewPubsub (starts the server), Dial2SelfServer,
// Dial2SeedPeer, then FindAndDial2LocalPeers (in the background).
// Publications are handed to each topic's callback on a task of its own;
// callbacks of one topic may run concurrently and in any order, and the
// same publication may arrive twice (once per route).
//
// Waits are bounded: 3 s of the node's clock (PubsubOptions::clock) for a
// stream to come up, for each batch of subscribe acknowledgements and for
// each unsubscribe acknowledgement. A dropped
// self or seed connection is watched and, once gRPC has re-connected it,
// its stream is re-opened and every topic subscribed again.
//
// Thread-safety: all public members may be called concurrently. Each
// registry is guarded by mu_, which is never held while sending or
// waiting. The destructor stops the node and waits for its tasks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "member/credentials.h"
#include "pubsub/discovery.h"
#include "pubsub/grpc_caller.h"
#include "pubsub/message.h"
#include "pubsub/peer_server.h"
#include "pubsub/stream_sender.h"

namespace velmor::pubsub {

// Publish2Category categories.
inline constexpr int kCategorySelf = 0;
inline constexpr int kCategoryLocalArea = 1;
inline constexpr int kCategorySeed = 2;

// Settings of a node beyond the four configuration values.
struct PubsubOptions {
  // LAN discovery on or off (PubsubDiscoveryEnable); off makes
  // FindAndDial2LocalPeers do nothing.
  bool discoveryEnable = true;
  DiscoveryOptions discovery;
  QueueOptions queue;
  // Bounds of the node's server against many or hostile streams.
  ServerLimits server;
  // Local-area peer addresses connected or being dialled at most; further
  // discovered peers are ignored (a flood of answers dials no more).
  std::size_t localAreaAddrs = 64;
  // Topics one subscription batch carries at most (SubscribeMany, and the
  // re-subscription of a revived connection): a batch's Subscribe messages
  // go out back to back and their acknowledgements are awaited together.
  std::size_t subscribeBatch = 512;
  // What the waits for streams and acknowledgements are measured by.
  base::ClockPtr clock = base::RealClock();
  // This node's membership of a private network: the server and every
  // connection run mutual TLS with the network's authority as the only
  // trust root, and a stream may claim only the peer id its certificate
  // names. Null: the open network (plain connections, no checks). The LAN
  // discovery datagrams are authenticated under its datagram key.
  member::CredentialsPtr credentials;
};

// A topic callback: receives the whole publication (PeerId is the
// originating node, Data the payload).
using Callback = std::function<void(const Message&)>;

class Pubsub {
 public:
  ~Pubsub();
  Pubsub(const Pubsub&) = delete;
  Pubsub& operator=(const Pubsub&) = delete;

  const std::string& PeerId() const { return peerId_; }
  // True when no seed peer is configured.
  bool IsSeedPeer() const { return seedAddrs_.empty(); }
  // Peer ids of the local-area peers: those this node dialled, then those
  // that dialled this node's server (duplicates kept).
  std::vector<std::string> AllLocalAreaPeers() const;
  // The server's actual listen address.
  std::string ServerAddr() const { return server_->Addr(); }
  // The server (for its registry views).
  const PeerSvr& Server() const { return *server_; }

  // Publishes to every subscriber of `topic` (Publish2Target without targets).
  void Publish(const base::Context& ctx, const std::string& topic, std::string_view data);
  // Publishes to the given peers only, or to everyone when `targets` is
  // empty: first through the node's own server, then directly to
  // local-area peers, then (for targets not yet reached, or with the
  // local-area peers excluded) through every seed. Failures are logged.
  void Publish2Target(const base::Context& ctx, const std::string& topic, std::string_view data,
                      const std::vector<std::string>& targets = {});
  // Publishes to one route: 0 own server, 1 local-area peers, 2 seed
  // peers; any other category is logged and sends nothing.
  void Publish2Category(const base::Context& ctx, const std::string& topic, std::string_view data,
                        int category);
  // Publish2Category to each of `categories` in order, with one message
  // (one copy of `data`) shared by all of them.
  void Publish2Categories(const base::Context& ctx, const std::string& topic, std::string_view data,
                          const std::vector<int>& categories);

  // Subscribes `topic` on the own server and every seed, waiting up to 3 s
  // for the acknowledgements. Fails only for an empty topic; a topic that
  // is already subscribed keeps its first callback.
  base::Error Subscribe(const base::Context& ctx, const std::string& topic, Callback callback);
  // Subscribes every topic of `topics` with `callback` as Subscribe does,
  // in batches of at most PubsubOptions::subscribeBatch topics: each batch
  // is written to the own server and every seed back to back, in one
  // Subscribe message per topic, and its acknowledgements are awaited
  // together, up to 3 s per batch. Empty topics are skipped and reported
  // in the error; the other topics are subscribed all the same.
  base::Error SubscribeMany(const base::Context& ctx, const std::vector<std::string>& topics,
                            Callback callback);
  // Unsubscribes `topic` everywhere it was subscribed and forgets it.
  void Unsubscribe(const base::Context& ctx, const std::string& topic);

  // Dials the node's own server and opens its stream.
  void Dial2SelfServer(const base::Context& ctx);
  // Dials every configured seed; a seed that cannot be reached yet is kept
  // and comes up when its connection does.
  void Dial2SeedPeer(const base::Context& ctx);
  // Starts the discovery listener and one discovery pass in the background
  // and dials every peer found; returns at once.
  void FindAndDial2LocalPeers(const base::Context& ctx);
  // Dials the addresses of one local-area peer in order and keeps the
  // first that yields a stream within 3 s. Does nothing when one of the
  // addresses is connected or being dialled already (a peer is dialled
  // once, also by concurrent calls) or when the local-area limit
  // (PubsubOptions::localAreaAddrs) would be passed.
  void Dial2LocalPeers(const base::Context& ctx, const std::vector<std::string>& addrs);

  // Stops the server and discovery and closes every client connection.
  // The registries stay as they are; there is no restart. Idempotent.
  void Stop(const base::Context& ctx);

  // Whether the latest subscribe of `topic` on the connection to `addr`
  // was acknowledged (for diagnostics and tests).
  bool SubscribeAcked(const std::string& topic, const std::string& addr) const;
  // Addresses of the client connections with an open stream: self, seeds
  // and local-area peers (for diagnostics and tests).
  std::vector<std::string> OpenClientAddrs() const;

 private:
  friend std::pair<std::unique_ptr<Pubsub>, base::Error> NewPubsub(std::string, std::string,
                                                                   std::vector<std::string>, int,
                                                                   PubsubOptions);

  // Counts the acknowledgements a subscription batch still waits for.
  struct AckGroup {
    explicit AckGroup(std::size_t n) : pending(n) {}
    // One acknowledgement arrived, or will never come.
    void Done() {
      if (pending.fetch_sub(1) == 1) all.Fire();
    }
    std::atomic<std::size_t> pending;
    base::Signal all;  // fired when nothing is pending
  };
  // The acknowledgement record of the latest subscribe or unsubscribe on
  // one connection; the signal fires once.
  struct SubscribeInfo {
    SubscribeInfo() = default;
    explicit SubscribeInfo(std::shared_ptr<AckGroup> g) : group(std::move(g)) {}
    // Records the acknowledgement (`refusal`: the server's reason for
    // refusing, or empty). Answers false when one arrived before. `*late`
    // tells whether the batch has stopped waiting and reported already.
    bool Acknowledge(const std::string& refusal, bool* late);
    // Ends the batch's interest: answers whether the acknowledgement had
    // arrived, and its refusal reason.
    std::pair<bool, std::string> Seal();

    base::Signal ack;
    const std::shared_ptr<AckGroup> group;  // null outside a batch
    std::mutex mu;
    std::string refusal;  // guarded by mu
    bool sealed = false;  // guarded by mu
  };
  // One own subscription.
  struct TopicEntity {
    std::string topic;
    Callback callback;
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<SubscribeInfo>> subInfos;  // guarded by mu
    std::shared_ptr<SubscribeInfo> Renew(const std::string& addr,
                                         std::shared_ptr<AckGroup> group = nullptr);
    std::shared_ptr<SubscribeInfo> Find(const std::string& addr) const;
  };
  using CallerPtr = std::shared_ptr<GrpcCaller>;
  using EntityPtr = std::shared_ptr<TopicEntity>;
  // Accepts the peers a publication may be handed to directly.
  class TargetCheck;
  // The hand-over between initPubsubStream and its stream task.
  struct StreamSetup;

  Pubsub(std::string peerId, std::string svrAddr, std::vector<std::string> seeds, int discoveryPort,
         PubsubOptions options);

  // Client connections (pubsub_client.cc).
  CallerPtr dial2Peer(const base::Context& ctx, const std::string& addr, bool isLocalArea);
  void initPubsubStream(const base::Context& ctx, const CallerPtr& caller);
  void streamTask(base::Context ctx, CallerPtr caller, std::shared_ptr<StreamSetup> setup);
  void watchPubsubStream(const base::Context& ctx, const CallerPtr& caller,
                         const std::shared_ptr<ClientStream>& stream);
  void handleClientMessage(const base::Context& ctx, const CallerPtr& caller,
                           const MessagePtr& msg);
  void closeClient(const base::Context& ctx, const CallerPtr& caller);
  // On a private network: whether the server's introduction names the peer
  // its certificate does; a mismatch is logged as a refused link.
  bool serverClaimMatches(const base::Context& ctx, const CallerPtr& caller, ClientStream& stream,
                          const Message& msg);
  // Logs, once per address, why the link to `addr` is refused (another
  // network, no TLS, or a peer id its certificate does not name).
  void noteRefusedLink(const base::Context& ctx, const std::string& addr, const std::string& why);
  void watchConnection(CallerPtr caller);
  // Reserves every address of one local-area peer for a dial; false (and
  // nothing reserved) when the peer is connected or being dialled, or the
  // limit would be passed.
  bool reserveLocalArea(const base::Context& ctx, const std::vector<std::string>& addrs);
  // Dial2LocalPeers on reserved addresses; releases them when done.
  void dialReservedLocalArea(const base::Context& ctx, const std::vector<std::string>& addrs);
  std::string selfDialAddr() const;

  // Subscriptions (pubsub_subscribe.cc).
  // Subscribes one batch of topics on each of `callers` and waits for the
  // acknowledgements once for all of them.
  void doSubscribe(const base::Context& ctx, const std::vector<EntityPtr>& entities,
                   const std::vector<CallerPtr>& callers);
  void reSubscribes(const base::Context& ctx, const CallerPtr& caller);
  void doUnsubscribe(const base::Context& ctx, const EntityPtr& entity, const CallerPtr& caller,
                     const MessagePtr& msg);
  EntityPtr findTopic(const std::string& topic) const;

  // Routing (pubsub_route.cc).
  void pub2Self(const base::Context& ctx, const MessagePtr& msg, TargetCheck& check);
  void pub2LocalArea(const base::Context& ctx, const MessagePtr& msg, TargetCheck& check);
  void pub2SeedPeer(const base::Context& ctx, MessagePtr msg);
  // Hands `msg` (built without targets) to the route of `category`.
  void pub2Category(const base::Context& ctx, const MessagePtr& msg, int category);

  // Runs the short task `fn` on the task pool; the destructor waits for
  // it. False when the pool refused it (it then never runs).
  bool goTracked(std::function<void()> fn);
  // Runs the long-lived task `fn` (a connection's stream or watcher, a
  // discovery loop) on a thread of its own; the destructor waits for it.
  void spawnTracked(std::function<void()> fn);
  CallerPtr selfClient() const;
  std::vector<CallerPtr> seedClients() const;

  const std::string peerId_;
  const std::string prefix_;
  const std::string grpcServerAddr_;  // as configured
  const std::vector<std::string> seedAddrs_;
  const int discoveryPort_;
  const PubsubOptions options_;
  std::unique_ptr<PeerSvr> server_;
  std::unique_ptr<DiscoveryHost> discovery_;  // null when discovery is off

  // Cancelled by Stop: ends watchers and discovery.
  base::Context life_;
  base::CancelFunc stopLife_;
  std::atomic<bool> stopped_{false};
  base::WaitGroup tasks_;

  mutable std::mutex mu_;
  CallerPtr selfClient_;                               // guarded by mu_
  std::map<std::string, CallerPtr> seedClients_;       // guarded by mu_: seed address -> caller
  std::map<std::string, CallerPtr> localAreaClients_;  // guarded by mu_: address -> caller
  std::map<std::string, std::string> localAreaPeers_;  // guarded by mu_: address -> peer id
  std::set<std::string> localAreaDialling_;            // guarded by mu_: addresses being dialled
  std::map<std::string, EntityPtr> topics_;            // guarded by mu_
  std::set<std::string> refusedLinks_;                 // guarded by mu_: addresses logged as refused
};

// Creates a node and starts its server at `svrAddr` (":14159" listens on
// every address; port 0 picks a free port). Dials nothing. Fails with
// "failed to listen: ..." when the server cannot listen; the caller treats
// that as a start-up failure.
std::pair<std::unique_ptr<Pubsub>, base::Error> NewPubsub(std::string peerId, std::string svrAddr,
                                                          std::vector<std::string> seeds,
                                                          int discoveryPort,
                                                          PubsubOptions options = {});

}  // namespace velmor::pubsub
