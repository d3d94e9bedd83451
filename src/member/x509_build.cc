/*
 * Wraps OpenSSL for the network's certificates: HKDF, Ed25519 keys from a seed or at random, PEM
 * conversion through memory BIOs, certificate building and chain checking. Most functions signal
 * failure with a null pointer or an empty string. BuildCert and VerifyIssuedBy answer an error
 * carrying OpenSSL's reason. BuildCert self-signs an authority when given a null issuer, and
 * otherwise issues a leaf under that issuer. VerifyIssuedBy trusts a store holding only the
 * authority.
 */
#include "member/x509_build.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "member/network_key.h"

namespace velmor::member::x509 {

namespace {

// Lets a BIO be owned by a unique_ptr and freed with BIO_free.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies the bytes a memory BIO holds; the string owns its copy, so the BIO may be freed
// afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A read-only BIO over the caller's bytes, which must stay alive while the BIO is used.
BioPtr ReadBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale reason.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Makes an extension from its configuration text. The context names the issuer, or the certificate
// itself when self-signed, which the key identifier extensions read. X509_add_ext stores its own
// copy, so the local extension is freed whether or not adding succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Appends a UTF-8 entry after any existing entries of the name.
bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

// Returns "" on any failure, including a derivation that yields a length other than n.
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t n) {
  std::string out(n, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = n;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(ikm.data()),
                                       static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) > 0;
  // Freed on every path; EVP_PKEY_CTX_free accepts null when the context was never made.
  EVP_PKEY_CTX_free(ctx);
  if (!ok || len != n) return "";
  return out;
}

// The same seed always gives the same key; null when OpenSSL refuses the seed, as for a seed of
// the wrong length.
PkeyPtr Ed25519FromSeed(std::string_view seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

// Null when key generation fails, since key then stays null.
PkeyPtr NewEd25519() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) > 0) EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Written unencrypted: no cipher and no passphrase.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return "";
  return BioText(bio.get());
}

PkeyPtr PrivateKeyFromPem(std::string_view pem) {
  auto bio = ReadBio(pem);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return "";
  return BioText(bio.get());
}

X509Ptr CertFromPem(std::string_view pem) {
  auto bio = ReadBio(pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Hashes the raw public key and answers 64 hex digits, or "" when the key has no raw public form.
std::string PublicKeyFingerprint(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(raw, len, digest);
  return FormatNetworkKey(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Each step runs only if all before it succeeded: version, serial, validity, subject names, issuer
// name, public key, extensions, then the signature. The issuer name is the issuer's subject, or
// the new subject itself when self-signed.
std::pair<X509Ptr, base::Error> BuildCert(const CertSubject& subject, EVP_PKEY* subject_key,
                                          EVP_PKEY* issuer_key, X509* issuer) {
  X509Ptr cert(X509_new());
  BIGNUM* serial = nullptr;
  // Version fields count from zero, so 2 means X.509 version 3, which extensions need.
  bool ok = cert && X509_set_version(cert.get(), 2) == 1 &&
            BN_hex2bn(&serial, subject.serial_hex.c_str()) > 0 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  // Freed whether or not the serial was set; BN_to_ASN1_INTEGER writes the value into the
  // certificate's own integer.
  BN_free(serial);
  // Fixed validity: node certificates are made anew at each start and a
  // network is bounded by its key, not by dates, so clocks that disagree
  // never break a link.
  ok = ok && ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20000101000000Z") == 1 &&
       ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") == 1;
  // A null name only arises when X509_new failed, and then ok is already false, so AddName is
  // never reached with it.
  X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok && (subject.organization.empty() || AddName(name, "O", subject.organization)) &&
       AddName(name, "CN", subject.common_name);
  ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
       X509_set_pubkey(cert.get(), subject_key) == 1;
  if (!ok) return {nullptr, base::Errorf("build certificate failed: {}", OpenSslReason())};
  // The certificate the extension context treats as issuer: the given issuer, or the new
  // certificate itself.
  X509* signer = issuer ? issuer : cert.get();
  // An authority may sign certificates but no further authorities (pathlen 0); a node certificate
  // is no authority and serves both TLS server and client roles.
  if (subject.is_authority) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only issued certificates name their issuer's key identifier; the issuer certificate must carry
  // one, and authorities built here get one just above.
  if (ok && issuer) ok = AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ok && !subject.dns_name.empty()) {
    ok = AddExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + subject.dns_name).c_str());
  }
  // Ed25519 signs without a separate digest.
  ok = ok && X509_sign(cert.get(), issuer_key, nullptr) > 0;
  if (!ok) return {nullptr, base::Errorf("build certificate failed: {}", OpenSslReason())};
  return {std::move(cert), base::Error()};
}

// Answers the common name only when verification succeeds against a store holding only the
// authority; with no intermediates supplied, cert must be signed by the authority directly.
std::pair<std::string, base::Error> VerifyIssuedBy(X509* cert, X509* authority) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  base::Error err;
  if (!store || !ctx || X509_STORE_add_cert(store, authority) != 1 ||
      X509_STORE_CTX_init(ctx, store, cert, nullptr) != 1) {
    err = base::Errorf("verify certificate failed: {}", OpenSslReason());
  } else if (X509_verify_cert(ctx) != 1) {
    err = base::Errorf("certificate is not from this network: {}",
                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  }
  // Both freed on every path, including when one allocation failed.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  if (err) return {"", err};
  return {CommonName(cert), {}};
}

// Takes the subject's first common name entry, converted to UTF-8; "" when there is none or
// conversion fails.
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace velmor::member::x509
