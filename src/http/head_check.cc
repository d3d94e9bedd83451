/*
 * Implements the request-head checks. CheckFraming rejects more than one Host value and validates
 * the one there is through IsValidHostField. It then gathers every Transfer-Encoding coding
 * through TransferCodings and judges that list from its last coding backwards. SplitHostPort is a
 * separate helper that parses a Host value without validating it. Nothing here keeps state between
 * calls.
 */
#include "http/head_check.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace velmor::http {

namespace {

// Optional white space around HTTP field values and parameters.
std::string_view Trim(std::string_view s) { return base::Trim(s, " \t"); }

// The codings of every Transfer-Encoding field, in order, lower case and
// without parameters; an empty element counts as a coding of its own.
std::vector<std::string> TransferCodings(const Headers& headers) {
  std::vector<std::string> codings;
  for (const auto& value : headers.Values("Transfer-Encoding")) {
    for (std::string_view item : base::Split(value, ',')) {
      std::string_view coding = Trim(item);
      // Drops any parameters after ';' and the white space before them, so " gzip ; q=1" yields
      // "gzip". An item that is only white space yields "", which later fails the chunked test.
      coding = Trim(coding.substr(0, coding.find(';')));
      codings.push_back(base::AsciiLower(coding));
    }
  }
  return codings;
}

// These are the characters a registered name may hold, percent signs included; a dotted IPv4
// address passes as the same characters.
bool IsRegNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    // Without a closing bracket, the whole text, brackets included, becomes the host and the port
    // is empty.
    if (close == std::string_view::npos) return {base::AsciiLower(host), ""};
    std::string_view rest = host.substr(close + 1);
    // "[::1]:8080" gives {"::1", "8080"}. Text after ']' that does not start with ':' is dropped
    // here rather than refused.
    return {base::AsciiLower(host.substr(1, close - 1)),
            rest.empty() || rest.front() != ':' ? "" : std::string(rest.substr(1))};
  }
  // rfind takes the last colon, so an unbracketed "a:b:80" splits into "a:b" and "80".
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {base::AsciiLower(host), ""};
  return {base::AsciiLower(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

bool IsValidHostField(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    // close == 1 is "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view inside = host.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    // The bracketed address was checked above; a placeholder name lets the shared name check below
    // pass.
    name = "x";
  } else {
    // Unlike SplitHostPort, this takes the first colon, so "a:b:80" leaves the port "b:80", which
    // the digit check refuses.
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsRegNameChar)) return false;
  // The port may be empty ("a:" passes) or up to five ASCII digits.
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c));
         });
}

HeadVerdict CheckFraming(const Request& head) {
  auto hosts = head.Header().Values("Host");
  if (hosts.size() > 1) return {400, "more than one Host header"};
  // An HTTP/1.0 request may omit Host; an HTTP/1.1 one must send it.
  if (hosts.empty() && head.Version() >= 11) return {400, "missing Host header"};
  // An empty Host is what a client sends for a target without authority.
  if (!hosts.empty() && !hosts.front().empty() && !IsValidHostField(hosts.front())) {
    return {400, "malformed Host header"};
  }
  if (!head.Header().Has("Transfer-Encoding")) return {};
  if (head.Version() < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
  auto codings = TransferCodings(head.Header());
  // The codings of every field are joined in order, so fields "gzip" then "chunked" pass this test
  // and reach the 501 below.
  if (codings.back() != "chunked") return {400, "Transfer-Encoding does not end with chunked"};
  codings.pop_back();
  // "chunked, chunked" leaves ["chunked"] after the pop and is refused here, before the 501 for
  // other codings.
  if (std::find(codings.begin(), codings.end(), "chunked") != codings.end()) {
    return {400, "Transfer-Encoding applies chunked twice"};
  }
  // Any coding left before the final chunked, such as gzip in "gzip, chunked", is one the server
  // does not decode.
  if (!codings.empty()) return {501, "unsupported transfer coding"};
  return {};
}

}  // namespace velmor::http
