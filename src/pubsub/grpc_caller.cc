/*
 * Builds peer gRPC channels with keepalive, a private subchannel pool and TLS settings, and keeps
 * GrpcCaller's channel, open stream and stream-being-set-up under one mutex. Close sets closed_
 * under that lock, so a later SetStream refuses and a later SetPending cancels at once. Close
 * cancels the pending stream itself but hands the open stream back to its caller.
 */
#include "pubsub/grpc_caller.h"

#include <fmt/format.h>

#include <utility>

#include "pubsub/transport_security.h"

namespace velmor::pubsub {

namespace {

// A keepalive ping is sent after ten minutes without traffic, and the connection counts as dead if
// no answer comes within twenty seconds.
constexpr int kKeepaliveTimeMs = 600 * 1000;
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

}  // namespace

std::shared_ptr<grpc::Channel> NewPeerChannel(const std::string& target,
                                              const member::CredentialsPtr& credentials) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Allows pings while no call is open, so the connection is still probed between streams.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keepalive pings carry no data; without this the transport stops
  // pinging an idle connection after two of them.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each connection owns its transport, so closing one never affects
  // another channel to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Adds the security arguments that match `credentials` to `args`; it must run before `args` is
  // handed to CreateCustomChannel below.
  SecureChannelArgs(credentials, args);
  return grpc::CreateCustomChannel(target, ChannelTransport(credentials), args);
}

GrpcCaller::GrpcCaller(std::string addr, bool isLocalArea, std::shared_ptr<grpc::Channel> channel)
    : addr_(std::move(addr)), isLocalArea_(isLocalArea), channel_(std::move(channel)) {}

std::shared_ptr<grpc::Channel> GrpcCaller::Channel() const {
  std::lock_guard lock(mu_);
  return channel_;
}

std::shared_ptr<ClientStream> GrpcCaller::Stream() const {
  std::lock_guard lock(mu_);
  return stream_;
}

bool GrpcCaller::SetStream(std::shared_ptr<ClientStream> stream) {
  std::lock_guard lock(mu_);
  // The pending slot is cleared even when closed, so a closed caller keeps no reference to a
  // stream that finished setting up. On false, `stream` is neither installed nor cancelled here.
  if (pending_ == stream) pending_ = nullptr;
  if (closed_) return false;
  stream_ = std::move(stream);
  return true;
}

void GrpcCaller::ClearStream(const ClientStream* stream) {
  std::lock_guard lock(mu_);
  // Matching by raw pointer lets the stream's own task clear itself, and only if it is still
  // current. A newer stream installed in the meantime is left in place.
  if (stream_.get() == stream) stream_ = nullptr;
  if (pending_.get() == stream) pending_ = nullptr;
}

void GrpcCaller::SetPending(std::shared_ptr<ClientStream> stream) {
  std::lock_guard lock(mu_);
  pending_ = std::move(stream);
  // A close that came first must reach this stream too.
  if (closed_ && pending_) pending_->Cancel();
}

std::shared_ptr<ClientStream> GrpcCaller::Close() {
  std::shared_ptr<ClientStream> stream;
  std::shared_ptr<ClientStream> pending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stream = stream_;
    pending = std::move(pending_);
    // A later Channel() answers null.
    channel_ = nullptr;
  }
  // Cancel runs after the lock is released.
  if (pending) pending->Cancel();
  // stream_ itself is not reset, so Stream() still answers this stream after the close.
  return stream;
}

std::string GrpcCaller::Describe() const {
  // No lock is needed: addr_ and isLocalArea_ are const, and isFirstStream is atomic.
  return fmt::format("{{addr:{} isLocalArea:{} isFirstStream:{}}}", addr_, isLocalArea_,
                     isFirstStream.load());
}

}  // namespace velmor::pubsub
