/*
 * Implements both password digest forms. HashPassword draws a salt from RAND_bytes, derives 32
 * bytes with PBKDF2-HMAC-SHA256, and joins scheme, count, salt and hash with '$'. VerifyPassword
 * first tests for the 40-hex legacy form and compares SHA-1 digests. Otherwise it splits the
 * salted form, bounds its count, derives again with the stored salt and count, and compares with
 * CRYPTO_memcmp. Any malformed or out-of-range form yields a default PasswordCheck with both flags
 * false.
 */
#include "biz/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/hex.h"

namespace velmor::biz {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::string Base64(std::string_view bytes) {
  // Output is 4 characters per started 3-byte group: 16 salt bytes need 4*6=24 characters and 32
  // hash bytes need 4*11=44. The resize keeps the count EVP_EncodeBlock reports, and a negative
  // count leaves an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Decodes padded standard base64; false when `text` is not that.
bool FromBase64(std::string_view text, std::string* out) {
  // Padded base64 always has a length that is a multiple of four. An empty text is refused so the
  // padding checks below can read text.back().
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  // For example, a 24-character salt ending in "==" decodes to 18 bytes less 2, giving the 16 salt
  // bytes. A 44-character hash ending in "=" gives 33 less 1, which is 32.
  if (text.back() == '=') pad++;
  if (text.size() >= 2 && text[text.size() - 2] == '=') pad++;
  buf.resize(static_cast<std::size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

bool Pbkdf2(std::string_view password, std::string_view salt, int iterations, std::string* out) {
  std::string hash(kHashBytes, '\0');
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(hash.size()),
                             reinterpret_cast<unsigned char*>(hash.data()));
  // PKCS5_PBKDF2_HMAC answers 1 on success; on failure *out is left untouched.
  if (ok != 1) return false;
  *out = std::move(hash);
  return true;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // A length difference returns at once. For equal lengths, CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLegacyDigest(std::string_view stored) {
  // Only lower-case hex counts, so an upper-case SHA-1 text falls through to the salted parser and
  // fails there.
  return stored.size() == 40 && std::all_of(stored.begin(), stored.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The parts of a salted form, or false when `stored` is not one.
bool SplitSalted(std::string_view stored, int* iterations, std::string* salt, std::string* hash) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dollar = stored.find('$', start);
    // When no '$' remains, dollar is npos and substr takes the rest. Three '$' thus give four
    // parts, and a trailing '$' adds an empty part.
    parts.push_back(stored.substr(start, dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kPasswordScheme) return false;
  // The whole count field must be consumed, so "600000x" or an empty field fails, as does
  // overflow. A leading '-' parses, and the range check in VerifyPassword then rejects it.
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), *iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return false;
  // The salt must decode to at least one byte and the hash to exactly kHashBytes, the length
  // Pbkdf2 writes.
  return FromBase64(parts[2], salt) && FromBase64(parts[3], hash) && !salt->empty() &&
         hash->size() == kHashBytes;
}

}  // namespace

std::string LegacyDigest(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::pair<std::string, base::Error> HashPassword(std::string_view password, int iterations) {
  // Counts below the minimum are raised, so HashPassword(pw, 0) still derives with 1000 rounds.
  iterations = std::max(iterations, kMinPasswordIterations);
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return {"", base::Error("make password salt failed")};
  }
  std::string hash;
  if (!Pbkdf2(password, salt, iterations, &hash)) {
    return {"", base::Error("derive password digest failed")};
  }
  // The result is the scheme, the decimal count, 24 base64 characters of salt and 44 of hash,
  // joined by '$'.
  return {fmt::format("{}${}${}${}", kPasswordScheme, iterations, Base64(salt), Base64(hash)), {}};
}

PasswordCheck VerifyPassword(std::string_view password, std::string_view stored,
                             int current_iterations) {
  if (IsLegacyDigest(stored)) {
    // A legacy match always sets needs_upgrade, so the caller replaces it with the salted form.
    bool ok = SameBytes(LegacyDigest(password), stored);
    return {ok, ok};
  }
  int iterations = 0;
  std::string salt, hash;
  if (!SplitSalted(stored, &iterations, &salt, &hash)) return {};
  // Bounding the count before deriving keeps a stored form from setting the CPU cost of a login.
  if (iterations < kMinPasswordIterations || iterations > kMaxVerifyIterations) return {};
  std::string computed;
  if (!Pbkdf2(password, salt, iterations, &computed)) return {};
  bool ok = SameBytes(computed, hash);
  // An upgrade is wanted only for a match whose stored count is below current_iterations; a higher
  // stored count is kept.
  return {ok, ok && iterations < current_iterations};
}

}  // namespace velmor::biz
