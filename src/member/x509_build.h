// OpenSSL pieces behind the network's certificates: key derivation, Ed25519
// keys, certificate building and checking, PEM texts.
//
// Thread-safety: pure functions.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::member::x509 {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// HKDF-SHA256 of `ikm` with `salt` and `info`, `n` bytes.
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t n);

// The Ed25519 key whose 32-byte private seed is `seed`.
PkeyPtr Ed25519FromSeed(std::string_view seed);
// A new random Ed25519 key.
PkeyPtr NewEd25519();

std::string PrivateKeyPem(EVP_PKEY* key);
PkeyPtr PrivateKeyFromPem(std::string_view pem);
std::string CertPem(X509* cert);
X509Ptr CertFromPem(std::string_view pem);
// SHA-256 of the key's public part, in hex.
std::string PublicKeyFingerprint(EVP_PKEY* key);

// What a certificate says about its holder.
struct CertSubject {
  std::string common_name;
  std::string organization;  // empty: none
  std::string dns_name;      // subject alternative name; empty: none
  bool is_authority = false;
  std::string serial_hex;    // serial number, hex
};

// A certificate for `subject_key`'s public part, valid from 2000 to 9999,
// signed by `issuer_key` on behalf of `issuer` (null: self-signed). Ed25519
// signatures are deterministic, so the same inputs give the same bytes.
std::pair<X509Ptr, base::Error> BuildCert(const CertSubject& subject, EVP_PKEY* subject_key,
                                          EVP_PKEY* issuer_key, X509* issuer);

// Checks that `cert` was issued by `authority` (the only trust root) and
// answers its common name. Errors carry OpenSSL's reason.
std::pair<std::string, base::Error> VerifyIssuedBy(X509* cert, X509* authority);

// The common name of `cert`'s subject ("" when none).
std::string CommonName(X509* cert);

}  // namespace velmor::member::x509
