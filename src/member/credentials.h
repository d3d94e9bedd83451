// A node's membership of a private network.
//
// Every node holding the network key derives the same certificate
// authority from it (an Ed25519 key from HKDF of the key, and a
// certificate whose bytes are the same on every node). Each node keeps a
// private key of its own and, at every start, gets a certificate from that
// authority whose subject's common name is its peer id. Links between
// nodes run mutual TLS with the authority as the only trust root, so only
// holders of the key take part and a peer id is bound to a certificate.
// Datagrams (LAN discovery, trackers) carry an HMAC under a key derived
// from the network key.
//
// Thread-safety: Credentials are immutable; functions are pure apart from
// the files they are given.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::member {

// The DNS name in every node certificate. Links check the authority and
// the peer id, never a host name; clients expect this name instead.
inline constexpr std::string_view kNodeCertName = "velmor-node";

struct Credentials {
  std::string network_name;   // the authority's name: "velmor network <16 hex digits>"
  std::string authority_pem;  // the authority's certificate: the only trust root
  std::string cert_pem;       // this node's certificate
  std::string key_pem;        // this node's private key
  std::string peer_id;        // the common name of cert_pem
  std::string datagram_key;   // 32 bytes: the HMAC key of datagrams
};
// Null stands for the open network (no transport security).
using CredentialsPtr = std::shared_ptr<const Credentials>;

// The authority's certificate (PEM) and name for a raw network key.
std::pair<std::string, base::Error> AuthorityPem(std::string_view network_key);

// This node's credentials: a certificate for `peer_id` on the key in
// `node_key_pem`, issued by the authority of `network_key`.
std::pair<CredentialsPtr, base::Error> MakeCredentials(std::string_view network_key,
                                                       std::string_view node_key_pem,
                                                       const std::string& peer_id);

// A new node private key (PEM).
std::string NewNodeKeyPem();
// The node key kept in `path`, made there (0600, created exclusively) on
// first use.
std::pair<std::string, base::Error> LoadOrCreateNodeKey(const std::string& path);

// Checks that `cert_pem` was issued by the network of `creds`; answers the
// peer id it names.
std::pair<std::string, base::Error> VerifyPeerCert(const Credentials& creds,
                                                   std::string_view cert_pem);

// The membership a node's settings choose. `setting` is the NetworkKey
// setting: "open" answers null credentials; empty uses the key kept in
// "<var_dir>/network_key" (made on first start); anything else must be a
// key. The node key is kept in "<var_dir>/node_key.pem".
struct Membership {
  CredentialsPtr credentials;  // null: the open network
  std::string network_key;     // raw key; empty for the open network
  bool key_from_file = false;  // the key came from (or was made in) var/
};
std::pair<Membership, base::Error> LoadMembership(std::string_view setting,
                                                  const std::string& var_dir,
                                                  const std::string& peer_id);

}  // namespace velmor::member
