// User tokens: the signed tokens every request of a signed-in user carries.
//
// A token is a JWT in compact form, header {"alg":"HS256","typ":"JWT"} and
// the claims {"key": user key, "exp": issue time + 7 days, "iat": issue
// time, "iss": issuer} in that order (Unix seconds), signed with
// HMAC-SHA256 under the node's token signing key (node.accounts). Any node
// holding the same key accepts it until "exp"; nothing is stored and there
// is no revocation.
//
// Parsing accepts "HS256" only. The signature is checked in constant time
// before anything else of the token is believed; then "exp" must lie ahead
// and "iat" must not lie ahead of this node's clock. Token values are
// never logged.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"

namespace velmor::biz {

// The lifetime of a token, in seconds (7 days).
inline constexpr std::int64_t kUserTokenLifetimeSec = 604800;

// A token for `user_key` issued now. Logs "prepare claims" (info) with the
// claims. Failure: "MakeToken failed:<cause>" (no signing key).
std::pair<std::string, base::Error> MakeUserToken(const biz::Drive& node, const base::Context& ctx,
                                                  std::string_view user_key);

// The user key inside `token`. Failures: "parse sign token by jwt
// failed:<cause>" (malformed, "Unexpected signing method: <alg>", a wrong
// signature, "token is expired", "token used before issued"), "unknown
// token claims", "can't get user key from token claims".
std::pair<std::string, base::Error> ParseUserToken(const biz::Drive& node, const base::Context& ctx,
                                                   std::string_view token);

// The compact token of `header_json` and `claims_json` (taken as they are)
// signed with HMAC-SHA256 under `key`. MakeUserToken's signing step; tests
// use it to build tokens with odd headers and claims.
std::string SignHS256(std::string_view header_json, std::string_view claims_json,
                      std::string_view key);

// The unpadded base64url form of `bytes`, and back (the error "illegal
// base64 data" for a text that is not unpadded base64url).
std::string Base64UrlEncode(std::string_view bytes);
std::pair<std::string, base::Error> Base64UrlDecode(std::string_view text);

}  // namespace velmor::biz
