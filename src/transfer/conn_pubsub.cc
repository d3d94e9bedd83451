/*
 * Relays transfer messages through publications. A ConnPubsub Write publishes each framed message
 * to one peer on kConnPubsubTopic. The pubsubRouter, subscribed to that topic, passes each
 * publication it receives to the sender's ConnPubsub through Deliver, which puts it into the
 * bounded payloads_ channel; the connection is made on demand if needed. Each new connection gets
 * a spawned Listen that reads payloads_ back as a byte stream, feeds a connListener and hands
 * decoded messages to the transfer's handleConnMsg. Connections live in an ExpiringCache keyed by
 * peer id whose eviction callback closes them. lastLookup_ records each peer's last lookup time so
 * the router can free room when it holds kMaxConns.
 */
#include "transfer/conn_pubsub.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/go.h"
#include "log/log.h"
#include "p2p/tracker_message.h"
#include "pubsub/pubsub.h"
#include "transfer/conn_listen.h"
#include "transfer/message_stream.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

ConnPubsub::ConnPubsub(std::shared_ptr<pubsubRouter> owner, std::string srcPeerId,
                       std::string dstPeerId)
    : owner_(std::move(owner)), srcPeerId_(std::move(srcPeerId)), dstPeerId_(std::move(dstPeerId)) {}

std::string ConnPubsub::LogName() const {
  return "ConnPubsub " + srcPeerId_ + " <-> " + dstPeerId_;
}

std::string ConnPubsub::ConnId() {
  std::lock_guard lock(mu_);
  if (id_.empty()) id_ = p2p::makeGUID();
  return id_;
}

void ConnPubsub::closeLocal() {
  // This is for paths that have already removed the entry; only the call whose Fire succeeds
  // closes the channel.
  if (closedSignal_.Fire()) payloads_.Close();
}

base::Error ConnPubsub::Close() {
  if (closedSignal_.Fire()) {
    payloads_.Close();
    // Forget compares pointers, so an old connection that closes late never removes a newer one
    // made for the same peer.
    if (auto owner = owner_.lock()) owner->Forget(dstPeerId_, this);
  }
  return {};
}

bool ConnPubsub::Deliver(std::string payload, base::Duration wait) {
  return payloads_.SendFor(std::move(payload), wait) == base::ChanStatus::kOk;
}

std::pair<std::size_t, base::Error> ConnPubsub::Read(std::span<char> buf) {
  log::Debugf("ConnPubsub.Read call, len(buf):{}", buf.size());
  if (IsClosed()) return {0, ErrClosedConn};
  std::lock_guard lock(readMu_);
  // A payload is kept whole in pending_ and handed out over several calls. For example, a 100-byte
  // payload read into a 64-byte buffer answers 64 bytes and then 36, and only then is the next
  // payload received.
  while (pending_.empty()) {
    auto payload = payloads_.Recv();
    // IsClosed is checked again after Recv, so a payload taken after Close is never handed to the
    // decoder.
    if (!payload || IsClosed()) return {0, ErrClosedConn};
    pending_ = std::move(*payload);
  }
  std::size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.erase(0, n);
  return {n, {}};
}

std::pair<std::size_t, base::Error> ConnPubsub::Write(std::string_view data) {
  if (IsClosed()) return {0, ErrClosedConn};
  auto owner = owner_.lock();
  if (!owner) return {0, ErrClosedConn};
  // Publish answers nothing, so a write counts as sent as soon as it is handed to the overlay.
  owner->Publish(dstPeerId_, data);
  return {data.size(), {}};
}

void ConnPubsub::Listen(const base::Context& ctx, Handler handler) {
  const std::string name = LogName();
  log::C(ctx).Infof("{} listen begin", name);
  // A cancelled context ends a read that is waiting for a publication.
  std::weak_ptr<ConnPubsub> weak = weak_from_this();
  // The hook holds only a weak pointer, so it does not keep the connection alive. Close fires the
  // signal and closes payloads_, which ends a Read waiting for a payload.
  std::uint64_t wake = ctx.OnCancel([weak] {
    if (auto self = weak.lock()) self->Close();
  });
  {
    connListener listener(ctx, name, shared_from_this(), std::move(handler));
    // The buffer only sizes each Read; a longer payload stays in pending_ and is taken on the next
    // pass.
    std::vector<char> buf(65536);
    while (!ctx.Cancelled() && !IsClosed()) {
      auto [n, err] = Read(buf);
      if (err) break;
      if (!listener.Feed(std::string_view(buf.data(), n))) break;
    }
  }
  ctx.RemoveOnCancel(wake);
  log::C(ctx).Infof("{} listen done", name);
  // This Close also makes the router forget the connection, so the next lookup for this peer makes
  // a fresh one.
  Close();
}

pubsubRouter::pubsubRouter(Transfer* owner)
    : transfer_(owner->weak_from_this()),
      peerId_(owner->PeerId()),
      ps_(owner->Deps().ps),
      clock_(owner->Deps().clock),
      conns_(kConnTTL, kConnTTL, clock_) {
  // A connection that leaves the cache (expired, evicted, router closed)
  // is closed; the router has let go of it already.
  conns_.OnEvicted([](const std::string&, std::shared_ptr<ConnPubsub>& conn) {
    // The entry has already left the cache, so closeLocal is used: Close would call Forget, which
    // takes mu_, and the cache is changed while mu_ is held.
    conn->closeLocal();
  });
}

pubsubRouter::~pubsubRouter() { conns_.Stop(); }

void pubsubRouter::Setup() {
  std::weak_ptr<pubsubRouter> weak = weak_from_this();
  auto err = ps_->Subscribe(
      base::Context(), std::string(kConnPubsubTopic), [weak](const pubsub::Message& msg) {
        // Only a weak pointer is captured, so publications arriving after the router is destroyed
        // are ignored.
        if (auto self = weak.lock()) self->OnPublication(msg.peerid(), msg.data());
      });
  if (err) {
    log::With({{"error", err}}).Errorf("pubsubRouter setupPubsubTopic failed");
    return;
  }
  // subscribed_ is set only when Subscribe succeeds, so Close unsubscribes only what was
  // subscribed.
  subscribed_ = true;
}

void pubsubRouter::Close() {
  // exchange makes a second Close skip the unsubscribe.
  if (subscribed_.exchange(false)) {
    ps_->Unsubscribe(base::Context(), std::string(kConnPubsubTopic));
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  // Deleting each looked-up peer closes its connection through the eviction callback; closed_
  // makes every later lookup answer an already closed connection.
  for (const auto& [peer, when] : lastLookup_) conns_.Delete(peer);
  lastLookup_.clear();
  conns_.Stop();
}

void pubsubRouter::Publish(const std::string& remotePeerId, std::string_view data) {
  ps_->Publish2Target(base::Context(), std::string(kConnPubsubTopic), data,
                                    {remotePeerId});
}

void pubsubRouter::Forget(const std::string& remotePeerId, const ConnPubsub* conn) {
  std::lock_guard lock(mu_);
  auto current = conns_.Get(remotePeerId);
  if (!current || current->get() != conn) return;
  conns_.Delete(remotePeerId);
  lastLookup_.erase(remotePeerId);
}

void pubsubRouter::evictOldestLocked() {
  std::string oldest;
  base::TimePoint oldestTime = base::TimePoint::max();
  // Walks every recorded peer once. Peers whose connection is no longer cached are pruned; of the
  // rest, the one looked up earliest is deleted. For example, with live peers looked up at t=5 and
  // t=2, the t=2 peer is evicted.
  for (auto it = lastLookup_.begin(); it != lastLookup_.end();) {
    if (!conns_.Get(it->first)) {
      it = lastLookup_.erase(it);  // expired and swept
      continue;
    }
    if (it->second < oldestTime) {
      oldest = it->first;
      oldestTime = it->second;
    }
    ++it;
  }
  // oldestTime still at max means no live peer was found, so nothing is deleted.
  if (oldestTime == base::TimePoint::max()) return;
  conns_.Delete(oldest);
  lastLookup_.erase(oldest);
}

std::shared_ptr<ConnPubsub> pubsubRouter::getConn(const std::string& remotePeerId) {
  std::shared_ptr<ConnPubsub> conn;
  {
    std::lock_guard lock(mu_);
    // Answering a closed connection rather than null means callers get ErrClosedConn from Write.
    if (closed_) {
      // A closed router keeps and listens to nothing.
      conn = std::make_shared<ConnPubsub>(shared_from_this(), peerId_, remotePeerId);
      conn->closeLocal();
      return conn;
    }
    const base::TimePoint now = clock_->Now();
    auto current = conns_.Get(remotePeerId);
    // A cached connection that a bad message has closed is replaced rather than reused.
    if (current && !(*current)->IsClosed()) {
      conns_.Set(remotePeerId, *current);  // restarts its expiry
      lastLookup_[remotePeerId] = now;
      return *current;
    }
    // An expired entry not yet swept would be replaced without being
    // closed: sweep first, then make room.
    conns_.Sweep();
    // With 1024 live connections, the one looked up longest ago is closed before the 1025th is
    // stored.
    if (conns_.Size() >= kMaxConns) evictOldestLocked();
    conn = std::make_shared<ConnPubsub>(shared_from_this(), peerId_, remotePeerId);
    conns_.Set(remotePeerId, conn);
    lastLookup_[remotePeerId] = now;
    // Peers whose entry expired are dropped before the map outgrows the bound.
    if (lastLookup_.size() > 2 * kMaxConns) {
      // With kMaxConns at 1024, this prune runs once more than 2048 peers are recorded and keeps
      // only peers still cached.
      std::erase_if(lastLookup_, [&](const auto& e) { return !conns_.Get(e.first); });
    }
  }
  // Chunk requests and answers arriving on the connection go to the
  // dispatcher under one log context for the connection's life.
  base::Context ctx = log::NewContext(base::Context());
  // The listen task holds the connection and only a weak pointer to the transfer, so messages that
  // arrive after the transfer is gone are dropped.
  base::Spawn([conn, ctx, transfer = transfer_] {
    conn->Listen(ctx, [ctx, transfer](ConnPtr c, message& msg) {
      if (auto t = transfer.lock()) t->handleConnMsg(ctx, c, msg);
    });
  });
  return conn;
}

ConnPtr pubsubRouter::GetConn(const std::string& remotePeerId) { return getConn(remotePeerId); }

void pubsubRouter::OnPublication(const std::string& fromPeerId, std::string payload) {
  // Only another node's publications make or feed a connection.
  if (fromPeerId.empty() || fromPeerId == peerId_) return;
  // A payload is one framed message: anything longer than the decoder
  // accepts is dropped before it is buffered.
  if (payload.size() > MessageDecoder::kDefaultMaxMessageLen + 1) {
    log::With({{"remotePeerId", fromPeerId}, {"len", payload.size()}})
        .Warnf("pubsubRouter drop oversized msg");
    return;
  }
  // A publication from a peer never looked up makes that peer's connection here, which also starts
  // its Listen.
  auto conn = getConn(fromPeerId);
  // A closed router answers a closed connection, and the payload is dropped.
  if (conn->IsClosed()) return;
  // Deliver waits up to kDeliverWait (500 ms) for room among the 16 buffered payloads. After that
  // the payload is dropped and logged, so a stalled listener loses messages instead of holding up
  // the subscription callback.
  if (!conn->Deliver(std::move(payload), kDeliverWait)) {
    log::With({{"remotePeerId", fromPeerId}})
        .Warnf("pubsubRouter send msg to conn timeout. remotePeerId:{}", fromPeerId);
  }
}

}  // namespace velmor::transfer
