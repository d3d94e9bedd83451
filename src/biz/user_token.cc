/*
 * Signs and checks the node's HS256 user tokens with its own base64url codec and OpenSSL HMAC,
 * using the JWT library only to pull the claims out of a token already verified. MakeUserToken
 * builds ordered claims from the accounts clock and issuer and hands them to SignHS256.
 * ParseUserToken first runs VerifySigned (segment count, header alg, constant-time signature
 * match), then decodes with the library and applies the expiry, issue-time and user-key checks.
 * Both functions need node.accounts with a non-empty signing key.
 */
#include "biz/drive.h"
#include "biz/user_token.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "biz/accounts.h"
#include "log/log.h"

namespace velmor::biz {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// HMAC of `data` keyed by `key`; for SHA-256 the result is 32 raw bytes, which Base64UrlEncode
// turns into 43 characters.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

base::Error JwtFailed(std::string_view cause) {
  return base::Errorf("parse sign token by jwt failed:{}", cause);
}

// Checks the header's algorithm and the signature of a three-part token.
base::Error VerifySigned(std::string_view token, std::string_view key) {
  // Exactly two dots are required: `second` stays npos when the first dot is missing, and a third
  // dot anywhere after it also fails.
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return JwtFailed("token contains an invalid number of segments");
  }
  auto [header_text, header_err] = Base64UrlDecode(token.substr(0, first));
  if (header_err) return JwtFailed(header_err.Text());
  // Parsing with exceptions off yields a discarded value on bad JSON, which is_object then
  // rejects.
  auto header = nlohmann::json::parse(header_text, nullptr, false);
  if (!header.is_object()) return JwtFailed("token header is not a JSON object");
  auto alg = header.find("alg");
  std::string alg_text = "<nil>";
  if (alg != header.end()) alg_text = alg->is_string() ? alg->get<std::string>() : alg->dump();
  if (alg_text != "HS256") {
    return JwtFailed(fmt::format("Unexpected signing method: {}", alg_text));
  }
  auto [signature, sig_err] = Base64UrlDecode(token.substr(second + 1));
  if (sig_err) return JwtFailed(sig_err.Text());
  // The signature covers the header and claims segments with the dot between them, as SignHS256
  // produces them.
  std::string expected = HmacSha256(key, token.substr(0, second));
  // The length test comes first because CRYPTO_memcmp compares a fixed count; the byte comparison
  // takes the same time wherever a mismatch lies.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return JwtFailed("signature is invalid");
  }
  return {};
}

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Only the low `bits` bits of acc are still pending; older bits shift out of the 32-bit word
    // unused.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Example: the single byte 0xFF leaves 2 bits after the first character, which are padded with
  // four zero bits into a second character, giving "_w".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::pair<std::string, base::Error> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    // Padding '=' and the '+' and '/' of standard base64 are not in the alphabet, so they fail
    // here.
    if (pos == std::string_view::npos) return {"", base::Error("illegal base64 data")};
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One leftover character (6 bits) cannot end a valid encoding.
  if (bits >= 6) return {"", base::Error("illegal base64 data")};
  return {out, {}};
}

std::string SignHS256(std::string_view header_json, std::string_view claims_json,
                      std::string_view key) {
  std::string signing_input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(claims_json);
  std::string signature = HmacSha256(key, signing_input);
  return signing_input + "." + Base64UrlEncode(signature);
}

std::pair<std::string, base::Error> MakeUserToken(const biz::Drive& node, const base::Context& ctx,
                                                  std::string_view user_key) {
  // A missing accounts part and an empty key are treated alike, so this never signs with an empty
  // key.
  if (!node.accounts || node.accounts->SigningKey().empty()) {
    return {"", base::Error("MakeToken failed:no token signing key")};
  }
  std::int64_t now = node.accounts->UnixNow();
  // ordered_json keeps insertion order, so the claims text reads key, exp, iat, iss.
  nlohmann::ordered_json claims;
  claims["key"] = std::string(user_key);
  claims["exp"] = now + kUserTokenLifetimeSec;
  claims["iat"] = now;
  claims["iss"] = node.accounts->Issuer();
  std::string claims_text = claims.dump();
  log::C(ctx, {{"claims", claims_text}}).Infof("prepare claims");
  return {SignHS256(kHeader, claims_text, node.accounts->SigningKey()), {}};
}

std::pair<std::string, base::Error> ParseUserToken(const biz::Drive& node, const base::Context&,
                                                   std::string_view token) {
  if (!node.accounts || node.accounts->SigningKey().empty()) {
    return {"", JwtFailed("no token signing key")};
  }
  const std::string& key = node.accounts->SigningKey();
  if (auto err = VerifySigned(token, key)) return {"", err};

  // The signature is ours: let the JWT library decode the parts (checking
  // the signature once more) and hand out the claims.
  jwt_t* raw = nullptr;
  std::string token_text(token);
  // jwt_decode needs a NUL-terminated string, which the copy in token_text provides.
  int rc = jwt_decode(&raw, token_text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
  std::unique_ptr<jwt_t, JwtFree> jwt(raw);
  if (rc != 0 || !jwt) return {"", JwtFailed(std::strerror(rc ? rc : EINVAL))};
  std::unique_ptr<char, CharFree> grants(jwt_get_grants_json(jwt.get(), nullptr));
  // A null grants text is parsed as empty and so fails the object check below.
  auto claims = nlohmann::json::parse(grants ? grants.get() : "", nullptr, false);
  if (!claims.is_object()) return {"", base::Error("unknown token claims")};

  std::int64_t now = node.accounts->UnixNow();
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) {
    return {"", JwtFailed("token has no expiry")};
  }
  // Expiry is exclusive: a token whose exp equals the current second is already rejected.
  if (now >= exp->get<std::int64_t>()) return {"", JwtFailed("token is expired")};
  auto iat = claims.find("iat");
  // A token without iat is accepted; one that carries it must not have been issued after now.
  if (iat != claims.end()) {
    if (!iat->is_number_integer()) return {"", JwtFailed("token has an invalid issue time")};
    if (iat->get<std::int64_t>() > now) return {"", JwtFailed("token used before issued")};
  }
  auto user = claims.find("key");
  if (user == claims.end() || !user->is_string() || user->get<std::string>().empty()) {
    return {"", base::Error("can't get user key from token claims")};
  }
  return {user->get<std::string>(), {}};
}

}  // namespace velmor::biz
