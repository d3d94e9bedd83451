// Address texts of the overlay: "host:port", "[v6]:port" and ":port".
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::pubsub {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  int port = 0;
};

// Splits "host:port", "[v6]:port" or ":port"; nullopt when there is no
// port or it is not a number in 0..65535.
std::optional<HostPort> SplitHostPort(std::string_view addr);

// "host:port", bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, int port);

// True for "", "0.0.0.0" and "::": hosts that mean "every local address".
bool IsUnspecifiedHost(std::string_view host);

// The gRPC listen target for a configured server address: an unspecified
// host listens on every address ("[::]:port").
std::string ListenTarget(const HostPort& hp);

// The gRPC dial target for an address: an unspecified host dials the
// local machine over loopback (127.0.0.1).
std::string DialTarget(const HostPort& hp);

}  // namespace velmor::pubsub
