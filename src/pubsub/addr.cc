/*
 * Parses and prints the overlay's address texts, and turns a configured host:port into gRPC listen
 * and dial targets. SplitHostPort strips the brackets that JoinHostPort adds to any host
 * containing ':'. ListenTarget and DialTarget put a concrete host in place of an empty or
 * unspecified one.
 */
#include "pubsub/addr.h"

#include <charconv>

namespace velmor::pubsub {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port text: "80x" and "" fail, and so does "70000", which is
  // above 65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), value};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool IsUnspecifiedHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

std::string ListenTarget(const HostPort& hp) {
  return JoinHostPort(hp.host.empty() ? "::" : hp.host, hp.port);
}

std::string DialTarget(const HostPort& hp) {
  return JoinHostPort(IsUnspecifiedHost(hp.host) ? "127.0.0.1" : hp.host, hp.port);
}

}  // namespace velmor::pubsub
