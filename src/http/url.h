// URL text helpers: percent-decoding, query strings, path-segment escaping
// and splitting a request target.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::http {

// Name/value pairs in the order they appeared.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as a space when `plus_as_space`). A "%" not
// followed by two hexadecimal digits is an error ("invalid URL escape ...").
std::pair<std::string, base::Error> PercentDecode(std::string_view s, bool plus_as_space);

// Parses "a=1&b=x%20y" (also ";"-free, "&"-separated forms) into pairs,
// decoding both sides. Pairs that fail to decode are skipped; the first
// such failure is answered as the error alongside the pairs that parsed.
std::pair<QueryValues, base::Error> ParseQuery(std::string_view query);

// Escapes `s` so it can stand as one URL path segment: every byte except
// letters, digits, "-_.~$&+:=@" becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);

// Escapes "&<>\"'" for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

// Splits a request target "/p/a?q=1" into its path part "/p/a" and query
// part "q=1" (no "?"), both as received.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);

// A request target as the router sees it: the origin form ("/p?q") and,
// for an absolute-form target ("http://host:port/p?q"), its authority
// ("host:port"), which stands for the Host header.
struct RequestTarget {
  std::string origin_form;
  std::string authority;  // empty unless the target was in absolute form
};

// Reads the target of a request line: origin form ("/..."), absolute form
// with the scheme http or https (no user information), or "*" for
// OPTIONS. Anything else is an error ("malformed request target").
std::pair<RequestTarget, base::Error> ParseRequestTarget(std::string_view target,
                                                        std::string_view method);

}  // namespace velmor::http
