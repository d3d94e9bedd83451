// The overlay's transport: plain gRPC on the open network, mutual TLS with
// the network's authority as the only trust root in a private one.
//
// Thread-safety: pure functions.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "member/credentials.h"

namespace velmor::pubsub {

// Server credentials: every client must present a certificate of the
// network. Insecure ones for the open network (null credentials).
std::shared_ptr<grpc::ServerCredentials> ServerTransport(const member::CredentialsPtr& creds);

// Channel credentials: this node's certificate, the network's authority as
// the only root. Insecure ones for the open network. A secure channel
// expects the node certificates' common DNS name rather than the dialled
// host (set by SecureChannelArgs).
std::shared_ptr<grpc::ChannelCredentials> ChannelTransport(const member::CredentialsPtr& creds);
void SecureChannelArgs(const member::CredentialsPtr& creds, grpc::ChannelArguments& args);

// The peer id a call's client or server certificate names ("" on a plain
// call or without one).
std::string CertificatePeerId(const grpc::AuthContext* auth);

// Whether a call that failed while the link was being set up failed for
// membership: its TLS handshake failed (`keyed`: another network, or a peer
// without TLS), or, on the open network, the peer closed the connection as
// soon as it saw plain HTTP/2 (a node of a private network does).
bool IsMembershipFailure(const grpc::Status& status, bool keyed);

}  // namespace velmor::pubsub
