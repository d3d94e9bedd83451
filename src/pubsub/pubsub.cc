/*
 * Creates a node, starts its server and, when enabled, UDP discovery, and stops everything in a
 * fixed order. NewPubsub starts the PeerSvr before discovery, so discovery announces the port the
 * server actually bound. Stop cancels the node's life context, stops discovery and the server,
 * then closes every client connection. goTracked and spawnTracked count each task in tasks_, so
 * the destructor's Wait returns only after every task has finished.
 */
#include "pubsub/pubsub.h"

#include <utility>

#include "log/log.h"
#include "pubsub/addr.h"
#include "pubsub/grpc_log.h"

namespace velmor::pubsub {

std::pair<std::unique_ptr<Pubsub>, base::Error> NewPubsub(std::string peerId, std::string svrAddr,
                                                          std::vector<std::string> seeds,
                                                          int discoveryPort,
                                                          PubsubOptions options) {
  RouteGrpcLogs();
  std::unique_ptr<Pubsub> node(new Pubsub(std::move(peerId), std::move(svrAddr), std::move(seeds),
                                          discoveryPort, std::move(options)));
  // On failure the node is dropped here, and its destructor still runs Stop and waits for tasks.
  if (auto err = node->server_->Start(node->grpcServerAddr_)) return {nullptr, err};
  if (node->options_.discoveryEnable) {
    // Announce the port actually bound (the configured one may be 0).
    auto hp = SplitHostPort(node->grpcServerAddr_);
    DiscoveryOptions discovery = node->options_.discovery;
    // On a private network the discovery datagrams are authenticated under the membership's
    // datagram key.
    if (node->options_.credentials) discovery.macKey = node->options_.credentials->datagram_key;
    node->discovery_ = std::make_unique<DiscoveryHost>(
        node->peerId_, node->discoveryPort_, JoinHostPort(hp->host, node->server_->Port()),
        std::move(discovery));
  }
  return {std::move(node), base::Error()};
}

Pubsub::Pubsub(std::string peerId, std::string svrAddr, std::vector<std::string> seeds,
               int discoveryPort, PubsubOptions options)
    : peerId_(std::move(peerId)),
      prefix_(LogPrefix(peerId_)),
      grpcServerAddr_(std::move(svrAddr)),
      seedAddrs_(std::move(seeds)),
      discoveryPort_(discoveryPort),
      options_(std::move(options)),
      server_(std::make_unique<PeerSvr>(peerId_, options_.queue, options_.server,
                                        options_.credentials)) {
  std::tie(life_, stopLife_) = base::WithCancel(base::Context::Background());
}

Pubsub::~Pubsub() {
  // Stop is idempotent, so an earlier explicit Stop makes this call do nothing; Wait must come
  // after it because stopping is what ends the long-lived tasks.
  Stop(log::NewContext(base::Context::Background()));
  tasks_.Wait();
}

bool Pubsub::goTracked(std::function<void()> fn) {
  // The task is counted before it is launched, so Wait cannot return between the launch and the
  // count.
  tasks_.Add();
  bool started = base::Go([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
  // A refused task never runs and so never calls Done; this call balances the Add.
  if (!started) tasks_.Done();
  return started;
}

void Pubsub::spawnTracked(std::function<void()> fn) {
  tasks_.Add();
  base::Spawn([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
}

void Pubsub::Stop(const base::Context& ctx) {
  if (stopped_.exchange(true)) return;
  // Cancelling first ends the connection watchers, so they stop before the connections below are
  // closed.
  stopLife_();
  if (discovery_) discovery_->Stop();
  server_->Stop();
  // The callers are copied under mu_ and closed after the lock is released, because mu_ is never
  // held while waiting.
  std::vector<CallerPtr> callers;
  {
    std::lock_guard lock(mu_);
    if (selfClient_) callers.push_back(selfClient_);
    for (const auto& [addr, caller] : seedClients_) callers.push_back(caller);
    for (const auto& [addr, caller] : localAreaClients_) callers.push_back(caller);
  }
  for (const auto& caller : callers) closeClient(ctx, caller);
}

std::vector<std::string> Pubsub::AllLocalAreaPeers() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [addr, peer] : localAreaPeers_) out.push_back(peer);
  }
  // Peers that dialled this server come after the ones this node dialled, and a peer found both
  // ways appears twice.
  for (auto& peer : server_->LocalAreaPeerIds()) out.push_back(std::move(peer));
  return out;
}

Pubsub::CallerPtr Pubsub::selfClient() const {
  std::lock_guard lock(mu_);
  return selfClient_;
}

std::vector<Pubsub::CallerPtr> Pubsub::seedClients() const {
  std::lock_guard lock(mu_);
  std::vector<CallerPtr> out;
  for (const auto& [addr, caller] : seedClients_) out.push_back(caller);
  return out;
}

std::vector<std::string> Pubsub::OpenClientAddrs() const {
  std::vector<CallerPtr> callers;
  {
    std::lock_guard lock(mu_);
    if (selfClient_) callers.push_back(selfClient_);
    for (const auto& [addr, caller] : seedClients_) callers.push_back(caller);
    for (const auto& [addr, caller] : localAreaClients_) callers.push_back(caller);
  }
  std::vector<std::string> out;
  for (const auto& caller : callers) {
    if (caller->Stream()) out.push_back(caller->Addr());
  }
  return out;
}

}  // namespace velmor::pubsub
