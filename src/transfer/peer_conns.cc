/*
 * Implements Conn's default framed write and the bounded connection registry. Add, Remove and the
 * readers all work on a two-level map under one reader/writer lock. size_ is kept as the count of
 * all inner entries, so the total bound is checked without walking the map.
 */
#include "transfer/peer_conns.h"

#include <mutex>

#include "transfer/message.h"

namespace velmor::transfer {

std::pair<std::size_t, base::Error> Conn::WriteMessage(const message& head,
                                                       std::string_view chunkData) {
  std::string frame;
  AppendFramedMessage(frame, head, chunkData);
  return Write(frame);
}

PeerConns::PeerConns(std::size_t maxPerPeer, std::size_t maxTotal)
    : maxPerPeer_(maxPerPeer), maxTotal_(maxTotal) {}

bool PeerConns::Add(const ConnPtr& conn) {
  // Read the ids before taking the lock: they are the connection's calls.
  std::string peer = conn->RemotePeerId();
  std::string id = conn->ConnId();
  std::unique_lock lock(mu_);
  // operator[] makes an empty entry for a new peer. If the add is then refused, that entry is
  // erased again, so Peers never lists a peer with no connection.
  auto& peerConns = conns_[peer];
  // Re-adding a filed id only replaces the pointer and leaves size_ alone, so the bounds never
  // refuse it.
  if (auto filed = peerConns.find(id); filed != peerConns.end()) {
    filed->second = conn;
    return true;
  }
  if (peerConns.size() >= maxPerPeer_ || size_ >= maxTotal_) {
    if (peerConns.empty()) conns_.erase(peer);
    return false;
  }
  peerConns.emplace(std::move(id), conn);
  ++size_;
  return true;
}

void PeerConns::Remove(const std::string& remotePeerId, const std::string& connId) {
  std::unique_lock lock(mu_);
  auto peer = conns_.find(remotePeerId);
  if (peer == conns_.end()) return;
  // erase by key answers 0 or 1, so an unknown connId leaves size_ unchanged.
  size_ -= peer->second.erase(connId);
  if (peer->second.empty()) conns_.erase(peer);
}

std::vector<ConnPtr> PeerConns::GetConns(const std::string& remotePeerId) const {
  std::shared_lock lock(mu_);
  std::vector<ConnPtr> out;
  auto peer = conns_.find(remotePeerId);
  if (peer == conns_.end()) return out;
  out.reserve(peer->second.size());
  for (const auto& [id, conn] : peer->second) out.push_back(conn);
  return out;
}

std::size_t PeerConns::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

std::vector<std::string> PeerConns::Peers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(conns_.size());
  for (const auto& [peer, byId] : conns_) out.push_back(peer);
  return out;
}

}  // namespace velmor::transfer
