// Client connections of a node: dialling, stream set-up, the receive loop,
// closing, and the watcher that revives a self or seed stream.
#include <mutex>
#include <set>
#include <utility>

#include "base/signal.h"
#include "log/log.h"
#include "pubsub/addr.h"
#include "pubsub/pubsub.h"
#include "pubsub/transport_security.h"

namespace velmor::pubsub {

namespace {

constexpr auto kStreamSetupWait = std::chrono::seconds(3);
// Addresses whose refused link is remembered (and logged once) at most.
constexpr std::size_t kRefusedLinksLogged = 1024;
// How often a connection watcher re-checks its record without a state change.
constexpr auto kWatchSlice = std::chrono::milliseconds(500);

std::string StatusText(const grpc::Status& status) {
  if (status.ok()) return "<nil>";
  return fmt::format("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                     status.error_message());
}

const char* StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

struct Pubsub::StreamSetup {
  base::Signal settled;  // fired once ready or failed is set
  std::mutex mu;
  bool ready = false;     // guarded by mu: the stream is installed
  bool failed = false;    // guarded by mu: no stream will come (failure already logged)
  bool timedOut = false;  // guarded by mu: the waiting side gave up
};

std::string Pubsub::selfDialAddr() const {
  auto hp = SplitHostPort(grpcServerAddr_);
  if (hp && hp->port == 0) return JoinHostPort(hp->host, server_->Port());
  return grpcServerAddr_;
}

Pubsub::CallerPtr Pubsub::dial2Peer(const base::Context& ctx, const std::string& addr,
                                    bool isLocalArea) {
  if (stopped_) return nullptr;
  auto hp = SplitHostPort(addr);
  if (!hp) {
    log::C(ctx, {{"remoteAddr", addr}, {"error", "missing or bad port in address"}})
        .Errorf("{}, dial to grpc server failed.", prefix_);
    return nullptr;
  }
  auto caller = std::make_shared<GrpcCaller>(
      addr, isLocalArea, NewPeerChannel(DialTarget(*hp), options_.credentials));
  initPubsubStream(ctx, caller);
  // Local-area connections are dropped when their stream ends; the others
  // are revived whenever gRPC has re-connected them.
  if (!isLocalArea) spawnTracked([this, caller] { watchConnection(caller); });
  return caller;
}

void Pubsub::initPubsubStream(const base::Context& ctx, const CallerPtr& caller) {
  if (stopped_) return;
  auto setup = std::make_shared<StreamSetup>();
  caller->streamTaskRunning = true;
  spawnTracked([this, ctx, caller, setup] {
    streamTask(ctx, caller, setup);
    caller->streamTaskRunning = false;
  });
  options_.clock->WaitFired(setup->settled, kStreamSetupWait);
  std::lock_guard lock(setup->mu);
  if (!setup->ready && !setup->failed) {
    setup->timedOut = true;
    log::C(ctx).Warnf("{}, init pubsub stream with remote peer({}) timeout", prefix_,
                      caller->Addr());
  }
}

void Pubsub::streamTask(base::Context ctx, CallerPtr caller, std::shared_ptr<StreamSetup> setup) {
  auto channel = caller->Channel();
  if (!channel) return;  // closed meanwhile
  auto stream = std::make_shared<ClientStream>();
  caller->SetPending(stream);
  ::proto::FPeer::Stub stub(channel);
  // Waits while the connection is being established; a connection that
  // cannot be made fails the first write.
  stream->rw = stub.Pubsub(&stream->context);
  Message intro = NewMessage(::proto::ExchangePeerId, peerId_, "",
                             caller->IsLocalArea() ? kLocalAreaNet : std::string_view());
  bool sent = stream->rw->Write(intro);
  grpc::Status status = sent ? grpc::Status::OK : stream->rw->Finish();
  log::C(ctx, {{"err", StatusText(status)}, {"addr", caller->Addr()}})
      .Infof("{}, initPubsubStream", prefix_);
  if (!sent) {
    caller->ClearStream(stream.get());
    caller->isFirstStream = false;
    log::C(ctx, {{"addr", caller->Addr()}, {"error", StatusText(status)}})
        .Warnf("{}, init pubsub stream failed", prefix_);
    if (IsMembershipFailure(status, options_.credentials != nullptr)) {
      noteRefusedLink(ctx, caller->Addr(), StatusText(status));
    }
    // No stream will come: the waiting side need not sit out its wait.
    std::lock_guard lock(setup->mu);
    setup->failed = true;
    setup->settled.Fire();
    return;
  }

  auto* rw = stream->rw.get();
  auto* raw = stream.get();
  stream->sender = std::make_unique<StreamSender>(
      options_.queue, options_.queue.clientWait,
      [rw](const Message& m, bool more) {
        // Back-to-back messages share one transport write; the last one
        // of a burst flushes them.
        return rw->Write(m, more ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
      },
      [raw] { raw->Cancel(); },
      [this, rw, raw, addr = caller->Addr()] {
        if (!rw->WritesDone() && !raw->ended) {
          log::With({{"error", "half-close failed"}, {"remoteAddr", addr}})
              .Warnf("{}, Pubsub close grpc client stream failed", prefix_);
        }
      },
      [this, addr = caller->Addr()](const MessagePtr& msg) {
        log::With({{"addr", addr}, {"msg", LogMsg{msg}}})
            .Warnf("{}, grpc client stream write failed", prefix_);
      });
  bool installed = false;
  {
    std::lock_guard lock(setup->mu);
    if (!setup->timedOut && caller->SetStream(stream)) {
      installed = true;
      setup->ready = true;
      setup->settled.Fire();
    }
  }
  if (!installed) {
    // Too late or closed: this stream is not used. Close it at once and let
    // the watcher open a fresh one for a self or seed connection.
    log::C(ctx, {{"addr", caller->Addr()}})
        .Infof("{}, pubsub stream came up after its wait, closing it", prefix_);
    caller->ClearStream(raw);
    stream->sender->CloseAndWait();
    stream->Cancel();
    stream->rw->Finish();
    caller->isFirstStream = false;
    return;
  }
  stream->sender->Start();
  watchPubsubStream(ctx, caller, stream);
}

void Pubsub::watchPubsubStream(const base::Context& ctx, const CallerPtr& caller,
                               const std::shared_ptr<ClientStream>& stream) {
  log::C(ctx, {{"addr", caller->Addr()}})
      .Infof("{}, as grpc client side watchPubsubStream begin...", prefix_);
  Message in;
  while (stream->rw->Read(&in)) {
    auto msg = std::make_shared<const Message>(std::move(in));
    in = Message();
    log::C(ctx, {{"in", LogMsg{msg}}, {"addr", caller->Addr()}, {"error", base::Error()}})
        .Debugf("{}, as grpc client side receive pubsub message", prefix_);
    if (!serverClaimMatches(ctx, caller, *stream, *msg)) {
      stream->Cancel();
      break;
    }
    handleClientMessage(ctx, caller, msg);
  }
  stream->ended = true;
  log::C(ctx).Infof("{}, as grpc client side watchPubsubStream done.", prefix_);

  caller->ClearStream(stream.get());
  stream->sender->CloseAndWait();
  grpc::Status status = stream->rw->Finish();
  log::C(ctx, {{"addr", caller->Addr()}, {"error", StatusText(status)}})
      .Infof("{}, pubsub stream with peer reach EOF", prefix_);
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    noteRefusedLink(ctx, caller->Addr(), StatusText(status));
  }
  if (!caller->IsLocalArea()) {
    caller->isFirstStream = false;
    return;
  }
  closeClient(ctx, caller);
  std::lock_guard lock(mu_);
  auto it = localAreaClients_.find(caller->Addr());
  // A newer connection to the same address keeps its entries.
  if (it != localAreaClients_.end() && it->second != caller) return;
  if (it != localAreaClients_.end()) localAreaClients_.erase(it);
  localAreaPeers_.erase(caller->Addr());
}

void Pubsub::handleClientMessage(const base::Context& ctx, const CallerPtr& caller,
                                 const MessagePtr& msg) {
  if (auto err = CheckMessage(*msg)) {
    log::C(ctx, {{"in", LogMsg{msg}}, {"addr", caller->Addr()}, {"error", err}})
        .Warnf("{}, as grpc client side drop malformed message", prefix_);
    return;
  }
  log::C(ctx, {{"in", LogMsg{msg}}, {"addr", caller->Addr()}})
      .Debugf("{}, as grpc client side handle message", prefix_);
  if (msg->operation() == ::proto::ExchangePeerId) {
    if (!IsLocalAreaMarker(msg->data())) return;
    {
      std::lock_guard lock(mu_);
      localAreaPeers_[caller->Addr()] = msg->peerid();
    }
    log::C(ctx, {{"remotePeerId", msg->peerid()}, {"remoteAddr", caller->Addr()}})
        .Infof("{}, record local area peerId", prefix_);
    return;
  }
  EntityPtr entity = findTopic(msg->topic());
  if (!entity) {
    log::C(ctx, {{"in", LogMsg{msg}}, {"addr", caller->Addr()}})
        .Warnf("{}, receive message without subscribe", prefix_);
    return;
  }
  log::Fields fields{{"topic", msg->topic()}, {"remoteAddr", caller->Addr()}};
  switch (msg->operation()) {
    case ::proto::Subscribe: {
      if (msg->error().empty()) {
        log::C(ctx, fields).Debugf("{}, subscribe success on grpc server side", prefix_);
      }
      // A refusal (the server is over its subscription limits) ends the wait
      // all the same; the subscribing batch reports it, or, when the batch
      // has stopped waiting, this line does.
      bool late = true;
      auto info = entity->Find(caller->Addr());
      if (info && !info->Acknowledge(msg->error(), &late)) {
        log::C(ctx, fields)
            .Warnf(
                "{}, subscribe success on grpc server side, but client side have recv this "
                "signal before",
                prefix_);
      } else if (late && !msg->error().empty()) {
        log::C(ctx,
               {{"topic", msg->topic()}, {"remoteAddr", caller->Addr()}, {"error", msg->error()}})
            .Warnf("{}, subscribe refused on grpc server side", prefix_);
      }
      break;
    }
    case ::proto::Unsubscribe:
      log::C(ctx, fields).Debugf("{}, unsubscribe success on grpc server side", prefix_);
      if (auto info = entity->Find(caller->Addr()); info && !info->ack.Fire()) {
        log::C(ctx, fields)
            .Warnf(
                "{}, unsubscribe success on grpc server side, but client side have recv "
                "this signal before",
                prefix_);
      }
      break;
    case ::proto::Publish:
      // A full task pool drops the publication: the overlay delivers at
      // most once, and waiting here would stall the whole stream.
      if (!goTracked([callback = entity->callback, msg] { callback(*msg); })) {
        log::C(ctx, fields).Warnf("{}, task pool is full, a publication was dropped", prefix_);
      }
      break;
    default:
      break;
  }
}

bool Pubsub::serverClaimMatches(const base::Context& ctx, const CallerPtr& caller,
                                ClientStream& stream, const Message& msg) {
  // The server introduces itself with its peer id, which must be the one
  // its certificate names (the certificate itself was checked by TLS).
  if (!options_.credentials || msg.operation() != ::proto::ExchangePeerId) return true;
  std::string certified = CertificatePeerId(stream.context.auth_context().get());
  if (msg.peerid() == certified) return true;
  noteRefusedLink(ctx, caller->Addr(),
                  fmt::format("the server introduced itself as \"{}\" with a certificate for \"{}\"",
                              msg.peerid(), certified));
  return false;
}

void Pubsub::noteRefusedLink(const base::Context& ctx, const std::string& addr,
                             const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // Once per address: a link that keeps failing the same way would
    // otherwise log at every reconnection.
    if (refusedLinks_.size() >= kRefusedLinksLogged || !refusedLinks_.insert(addr).second) return;
  }
  log::C(ctx, {{"addr", addr}, {"error", why}})
      .Warnf("{}, peer at {} is not a member of this network", prefix_, addr);
}

void Pubsub::closeClient(const base::Context& ctx, const CallerPtr& caller) {
  if (!caller) return;
  auto stream = caller->Close();
  if (!stream) return;
  log::C(ctx, {{"addr", caller->Addr()}}).Infof("{}, close grpc client stream", prefix_);
  // Writes what is queued and half-closes, then closes the call; the
  // receive loop sees the end and finishes the stream.
  stream->sender->CloseAndWait();
  stream->Cancel();
}

void Pubsub::watchConnection(CallerPtr caller) {
  auto channel = caller->Channel();
  if (!channel) return;
  auto ctx = log::NewContext(base::Context::Background());
  bool first = true;
  grpc_connectivity_state last = GRPC_CHANNEL_IDLE;
  while (!caller->Closed() && !life_.Done()) {
    // Asking with try_to_connect makes an idle channel re-connect.
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (first || state != last) {
      log::C(ctx).Infof("{}, HandleConn: {{State:{} Addr:{}}}", prefix_, StateName(state),
                        caller->Addr());
      first = false;
      last = state;
    }
    if (state == GRPC_CHANNEL_READY && !caller->isFirstStream && !caller->streamTaskRunning &&
        !caller->Stream()) {
      auto revive = log::NewContext(base::Context::Background());
      log::C(revive).Infof("{}, init pubsub stream for client:{}", prefix_, caller->Describe());
      initPubsubStream(revive, caller);
      reSubscribes(revive, caller);
      // No re-check at once: a server that ends or refuses the new stream
      // straight away must not make this loop spin.
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchSlice);
  }
}

void Pubsub::Dial2SelfServer(const base::Context& ctx) {
  std::string addr = selfDialAddr();
  CallerPtr caller = dial2Peer(ctx, addr, false);
  if (!caller) {
    log::C(ctx).Errorf("{}, dial to self grpc server failed", prefix_);
    return;
  }
  {
    std::lock_guard lock(mu_);
    selfClient_ = caller;
  }
  log::C(ctx, {{"addr", addr}}).Infof("{}, dial to self grpc server success", prefix_);
  if (stopped_) closeClient(ctx, caller);
}

void Pubsub::Dial2SeedPeer(const base::Context& ctx) {
  for (const auto& addr : seedAddrs_) {
    CallerPtr caller = dial2Peer(ctx, addr, false);
    if (!caller) {
      log::C(ctx, {{"addr", addr}}).Warnf("dial to seed peer failed, this seed will be ignored.");
      continue;
    }
    {
      std::lock_guard lock(mu_);
      seedClients_[addr] = caller;
    }
    log::C(ctx, {{"addr", addr}}).Infof("{}, dial to seed peer success", prefix_);
    if (stopped_) closeClient(ctx, caller);
  }
}

void Pubsub::FindAndDial2LocalPeers(const base::Context& ctx) {
  if (!discovery_ || stopped_) {
    log::C(ctx).Infof("{}, LAN discovery is off", prefix_);
    return;
  }
  spawnTracked([this, ctx] {
    base::Error err = discovery_->Listen(ctx);
    if (err || !stopped_)
      log::C(ctx, {{"error", err}}).Errorf("{}, start discovery failed", prefix_);
  });
  spawnTracked([this, ctx] {
    auto answers = discovery_->Discovery(ctx);
    while (auto resp = answers->Recv()) {
      log::C(ctx, {{"resp", *resp}}).Debugf("{}, discovery one response", prefix_);
      if (resp->PeerId == peerId_) continue;
      // Reserved here, before the dialling task starts, so that a flood of
      // answers starts no more tasks than there may be local-area peers.
      if (!reserveLocalArea(ctx, resp->GrpcServerAddrs)) continue;
      spawnTracked([this, ctx, addrs = resp->GrpcServerAddrs] { dialReservedLocalArea(ctx, addrs); });
    }
  });
}

void Pubsub::Dial2LocalPeers(const base::Context& ctx, const std::vector<std::string>& addrs) {
  if (reserveLocalArea(ctx, addrs)) dialReservedLocalArea(ctx, addrs);
}

bool Pubsub::reserveLocalArea(const base::Context& ctx, const std::vector<std::string>& addrs) {
  std::lock_guard lock(mu_);
  for (const auto& addr : addrs) {
    // The peer is being dialled already, or is connected: answers are not
    // de-duplicated, and two of one peer may arrive at once.
    if (localAreaDialling_.count(addr) > 0) return false;
    auto it = localAreaClients_.find(addr);
    if (it != localAreaClients_.end() && it->second->Stream()) return false;
  }
  std::set<std::string> peers;
  for (const auto& [addr, caller] : localAreaClients_) peers.insert(addr);
  peers.insert(localAreaDialling_.begin(), localAreaDialling_.end());
  if (peers.size() + addrs.size() > options_.localAreaAddrs) {
    log::C(ctx, {{"addrs", addrs}, {"limit", static_cast<long long>(options_.localAreaAddrs)}})
        .Warnf("{}, too many local area peers, this peer will be ignored.", prefix_);
    return false;
  }
  localAreaDialling_.insert(addrs.begin(), addrs.end());
  return true;
}

void Pubsub::dialReservedLocalArea(const base::Context& ctx,
                                   const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    CallerPtr caller = dial2Peer(ctx, addr, true);
    if (!caller) {
      log::C(ctx, {{"addr", addr}})
          .Warnf("{}, dial to local peer error, this peer will be ignored.", prefix_);
      continue;
    }
    bool kept = false;
    CallerPtr replaced;
    {
      std::lock_guard lock(mu_);
      // Checked under the lock: a stream that already ended is not kept.
      if (caller->Stream()) {
        replaced = std::exchange(localAreaClients_[addr], caller);
        kept = true;
      }
    }
    // An earlier connection whose stream ended and is on its way out.
    if (replaced) closeClient(ctx, replaced);
    if (kept) {
      log::C(ctx, {{"localAreaAddr", addr}}).Infof("{}, dial to local area peer success", prefix_);
      if (stopped_) closeClient(ctx, caller);
      break;
    }
    closeClient(ctx, caller);
  }
  std::lock_guard lock(mu_);
  for (const auto& addr : addrs) localAreaDialling_.erase(addr);
}

}  // namespace velmor::pubsub
