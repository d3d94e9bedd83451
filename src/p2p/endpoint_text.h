// Addresses as text: "host:port", or "[v6 host]:port", as trackers write
// them and as the tracker lists are configured.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::p2p {

// The host (brackets removed) and the port text of "host:port"; nullopt
// without a colon.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

// The endpoint of "ip:port" with a port of 1 to 65535; nullopt for
// anything else (a host name included).
std::optional<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text);

}  // namespace velmor::p2p
