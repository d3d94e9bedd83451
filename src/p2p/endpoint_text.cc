/*
 * Turns address text into a TCP endpoint in two stages: SplitHostPort cuts the text at its last
 * colon, and ParseEndpoint accepts the result only if the host is a literal IP address and the
 * port is a plain decimal number.
 */
#include "p2p/endpoint_text.h"

#include <charconv>

namespace velmor::p2p {

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  // The last colon is the split point, so "[::1]:80" first gives the host "[::1]" and the port
  // "80", and the brackets are removed after that.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(std::string(host), std::string(text.substr(colon + 1)));
}

std::optional<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(parts->first, ec);
  if (ec) return std::nullopt;
  const std::string& portText = parts->second;
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  auto [ptr, err] = std::from_chars(portText.data(), end, port);
  // from_chars stops at the first non-digit, so the ptr != end test rejects "80x"; an empty port
  // fails inside from_chars itself.
  if (err != std::errc() || ptr != end || port == 0 || port > 65535) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

}  // namespace velmor::p2p
