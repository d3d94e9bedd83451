/*
 * Builds the site check as a head check that runs before routing. When the server listens on
 * loopback, the Host field must name a loopback host or one of the allowed names. Every request's
 * Origin, when present, must then match the request's own scheme, host and port. IsSameSite splits
 * Origin and Host into host and port, fills in the scheme's default port, and compares ports after
 * CanonicalPort strips leading zeros.
 */
#include "http/site_check.h"

#include <cctype>

#include "base/host.h"
#include "base/text.h"

namespace velmor::http {

namespace {

std::string_view DefaultPort(bool tls) {
  return tls ? "443" : "80";
}

// A port text without leading zeros, so "080" and "80" compare equal; ""
// for a text that is not a port.
std::string CanonicalPort(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Leading zeros are stripped down to one digit, so "000" becomes "0". Texts longer than five
  // digits, or holding any non-digit, give "".
  if (port.empty() || port.size() > 5) return "";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return std::string(port);
}

}  // namespace

bool IsLoopbackName(std::string_view address) {
  return base::IsLoopbackHost(address);
}

bool IsSameSite(const Request& request) {
  if (!request.Header().Has("Origin")) return true;
  std::string origin = base::AsciiLower(request.Header("Origin"));
  std::string_view scheme = request.Tls() ? "https://" : "http://";
  // The Origin must carry the scheme of this connection, so an https origin sent over plain HTTP
  // fails here. "null" also fails, since it has no scheme.
  if (origin.rfind(scheme, 0) != 0) return false;
  std::string_view origin_authority = std::string_view(origin).substr(scheme.size());
  // An empty authority, or one followed by a path, is refused before it is split.
  if (origin_authority.empty() || origin_authority.find('/') != std::string_view::npos) {
    return false;
  }
  auto [origin_host, origin_port] = SplitHostPort(origin_authority);
  auto [host, port] = SplitHostPort(request.Header("Host"));
  if (host.empty() || origin_host != host) return false;
  std::string want = CanonicalPort(port.empty() ? DefaultPort(request.Tls()) : port);
  std::string got = CanonicalPort(origin_port.empty() ? DefaultPort(request.Tls()) : origin_port);
  // An empty want means the Host port was not a port, and such a request is always refused.
  return !want.empty() && want == got;
}

HeadCheck SiteCheck(SiteRules rules) {
  // Names are lower-cased once, when the check is built, rather than on every request.
  for (auto& name : rules.allowed_hosts) name = base::AsciiLower(name);
  return [rules = std::move(rules)](const Request& head) -> HeadVerdict {
    if (rules.loopback_only) {
      std::string host = SplitHostPort(head.Header("Host")).first;
      bool allowed = IsLoopbackName(host);
      for (const auto& name : rules.allowed_hosts) allowed = allowed || host == name;
      // A request without Host (HTTP/1.0) names no site a page could use.
      if (!allowed && head.Header().Has("Host")) return {403, "forbidden host"};
    }
    if (!IsSameSite(head)) return {403, "cross-site request refused"};
    return {};
  };
}

}  // namespace velmor::http

