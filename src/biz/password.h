// Password digests: what a user record's "Password" field holds.
//
// New digests are PBKDF2-HMAC-SHA256 with a random 16-byte salt, written
// in the self-describing form
//
//   "pbkdf2-sha256$<iterations>$<salt, base64>$<32-byte hash, base64>"
//
// (standard base64 with padding). The form travels between nodes as it
// is, so any node verifies a digest made on another whatever its own
// iteration setting. An older digest, the 40 lower-case hexadecimal digits
// of the unsalted SHA-1 of the password, still verifies; VerifyPassword
// then says it wants replacing, and the login writes the new form.
//
// Every comparison takes time that does not depend on where the texts
// differ. A stored form naming fewer than kMinPasswordIterations or more
// than kMaxVerifyIterations iterations never verifies (a record from a
// peer must not make one login burn minutes of CPU).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::biz {

// PBKDF2-HMAC-SHA256 iterations of new digests by default (current
// guidance for this KDF), and the fewest a setting may ask for.
inline constexpr int kDefaultPasswordIterations = 600000;
inline constexpr int kMinPasswordIterations = 1000;
// The prefix of the salted form.
inline constexpr std::string_view kPasswordScheme = "pbkdf2-sha256";
// The most iterations a stored form may name and still verify.
inline constexpr int kMaxVerifyIterations = 10000000;

// The salted digest of `password` with `iterations` rounds (at least
// kMinPasswordIterations is expected; fewer are raised to it). Fails only
// when the random source or the KDF fails.
std::pair<std::string, base::Error> HashPassword(std::string_view password, int iterations);

// What VerifyPassword found.
struct PasswordCheck {
  bool ok = false;            // the password matches the stored digest
  bool needs_upgrade = false; // it matched a legacy SHA-1 digest, or fewer
                              // iterations than `current_iterations`
};

// Checks `password` against the stored digest `stored` (either form). An
// empty or unrecognised `stored` never matches.
PasswordCheck VerifyPassword(std::string_view password, std::string_view stored,
                             int current_iterations);

// The lower-case hexadecimal SHA-1 of `text` (the legacy digest).
std::string LegacyDigest(std::string_view text);

}  // namespace velmor::biz
