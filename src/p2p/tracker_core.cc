/*
 * Holds what a tracker's listeners and connections share: the record book, the replay guard and a
 * registry of open TCP connections. On an open network, Answer passes request bytes straight to
 * handleRequest. On a private network it opens the tag, admits the request through the replay
 * guard and seals the answer. AddConnection and RemoveConnection keep total and per-host counts
 * under one lock; CloseConnections calls every registered closer and waits on a condition variable
 * until all are removed.
 */
#include "p2p/tracker_core.h"

#include <vector>

#include "log/log.h"

namespace velmor::p2p {

TrackerCore::TrackerCore(TrackerOptions options)
    : options_(std::move(options)),
      book_(options_.clock, options_.limits),
      replay_(options_.clock, options_.limits.life, options_.limits.records) {}

std::optional<std::string> TrackerCore::Answer(std::string_view data, const std::string& source) {
  const std::string& key = options_.macKey;
  // An empty key means requests and answers carry no tag.
  if (key.empty()) return handleRequest(book_, data, source);
  auto envelope = OpenTrackerMessage(key, data);
  if (!envelope) {
    // Debug only: anyone can send these, as fast as they like.
    log::With({{"remoteAddr", source}}).Debugf("tracker drop request without a valid tag");
    return std::nullopt;
  }
  auto answer = handleRequest(book_, *envelope, source, [&](const TrackerRequest& req) {
    // The replay check is keyed on the request id and the source, and runs only after the body has
    // decoded as a request.
    return replay_.Admit(req.RequestId, source);
  });
  if (!answer) return std::nullopt;
  return SealTrackerMessage(key, *answer);
}

void TrackerCore::Sweep() {
  book_.Sweep();
  replay_.Sweep();
}

bool TrackerCore::AddConnection(const void* id, const std::string& host,
                                std::function<void()> close) {
  std::lock_guard lock(mu_);
  // The total cap is checked before the host's entry is touched.
  if (connections_.size() >= options_.maxConnections) return false;
  std::size_t& fromHost = perHost_[host];
  if (fromHost >= options_.maxConnectionsPerHost) return false;
  fromHost++;
  connections_[id] = Connection{host, std::move(close)};
  return true;
}

void TrackerCore::RemoveConnection(const void* id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto count = perHost_.find(it->second.host);
  if (count != perHost_.end() && --count->second == 0) perHost_.erase(count);
  connections_.erase(it);
  // Wakes CloseConnections once the last connection is removed.
  if (connections_.empty()) gone_.notify_all();
}

std::size_t TrackerCore::Connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool TrackerCore::CloseConnections(base::Duration bound) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    // The closers are copied out and called without the lock, so a closer that calls
    // RemoveConnection cannot deadlock on mu_.
    for (const auto& entry : connections_) closers.push_back(entry.second.close);
  }
  for (const auto& close : closers) close();
  std::unique_lock lock(mu_);
  // The predicate also covers removals that happened before the wait began. The result is false if
  // `bound` passes with connections still open.
  return gone_.wait_for(lock, bound, [&] { return connections_.empty(); });
}

std::string EndpointText(const boost::asio::ip::address& address, unsigned short port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return EndpointText(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                         address.to_v6()),
                        port);
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

}  // namespace velmor::p2p
