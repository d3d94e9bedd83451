/*
 * Turns a raw network key into a certificate authority that every holder of the key can rebuild,
 * and into one node's credentials under it. DeriveAuthority is the shared step. HKDF of the key
 * gives an Ed25519 seed, and the public key's fingerprint gives both the authority's name and its
 * serial. BuildCert then self-signs a certificate from them, so every holder of the key gets
 * identical bytes. MakeCredentials issues a certificate for the node's own key under that
 * authority, and derives the datagram key from the same network key under another info string.
 * LoadMembership chains the steps: it resolves the setting to a key, loads or makes the node key
 * file, then builds the credentials.
 */
#include "member/credentials.h"

#include <openssl/rand.h>

#include "env/secret_file.h"
#include "member/network_key.h"
#include "member/x509_build.h"

namespace velmor::member {

namespace {

// One salt for both derivations; the two info strings below keep the authority seed and the
// datagram key apart, so each derivation yields its own 32 bytes from the same network key.
constexpr std::string_view kSalt = "velmor network key v1";
constexpr std::string_view kAuthorityInfo = "certificate authority ed25519";
constexpr std::string_view kDatagramInfo = "datagram hmac-sha256";
// Only the authority's certificate carries this organization; node certificates carry the
// authority's name as their organization instead.
constexpr std::string_view kOrganization = "velmor";

// The derived authority: its key signs node certificates, its certificate is the only trust root,
// and its name is the network's name.
struct Authority {
  x509::PkeyPtr key;
  x509::X509Ptr cert;
  std::string name;
};

// Refuses a key of any length other than kNetworkKeyBytes before deriving anything. The name and
// the serial are both the first 16 hex digits of the public key's SHA-256 fingerprint, so they
// depend on the network key alone.
base::Error DeriveAuthority(std::string_view network_key, Authority& out) {
  if (network_key.size() != kNetworkKeyBytes) return base::Error("a network key has 32 bytes");
  out.key = x509::Ed25519FromSeed(x509::Hkdf(network_key, kSalt, kAuthorityInfo, 32));
  if (!out.key) return base::Error("derive the network authority failed");
  std::string fingerprint = x509::PublicKeyFingerprint(out.key.get());
  out.name = "velmor network " + fingerprint.substr(0, 16);
  // Serial and dates are fixed, so every node builds the same certificate.
  x509::CertSubject subject;
  subject.common_name = out.name;
  subject.organization = std::string(kOrganization);
  subject.is_authority = true;
  subject.serial_hex = fingerprint.substr(0, 16);
  // Self-signed: the authority key is both subject key and issuer key, and a null issuer makes
  // BuildCert use the new subject as issuer name.
  auto [cert, err] = x509::BuildCert(subject, out.key.get(), out.key.get(), nullptr);
  if (err) return err;
  out.cert = std::move(cert);
  return {};
}

// A random 16-byte serial in 32 hex digits, so that certificates built by separate calls to
// MakeCredentials carry different serials.
std::string RandomSerialHex() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  // Clearing the top bit keeps the value below 2^127, so as a DER integer it never reads as
  // negative.
  raw[0] &= 0x7f;  // a positive serial
  return FormatNetworkKey(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

}  // namespace

// Derives the whole authority but answers only its certificate as PEM; the authority's private key
// does not leave the function.
std::pair<std::string, base::Error> AuthorityPem(std::string_view network_key) {
  Authority authority;
  if (auto err = DeriveAuthority(network_key, authority)) return {"", err};
  return {x509::CertPem(authority.cert.get()), {}};
}

// Checks run in a fixed order: peer id, then network key, then node key. Each failure answers null
// credentials with its error. The node certificate carries peer_id as its common name, the
// authority's name as its organization and kNodeCertName as its DNS name, and it is signed by the
// authority key.
std::pair<CredentialsPtr, base::Error> MakeCredentials(std::string_view network_key,
                                                       std::string_view node_key_pem,
                                                       const std::string& peer_id) {
  // A common name holds at most 64 characters.
  if (peer_id.empty() || peer_id.size() > 64) {
    return {nullptr, base::Errorf("peer id \"{}\" cannot name a node certificate", peer_id)};
  }
  Authority authority;
  if (auto err = DeriveAuthority(network_key, authority)) return {nullptr, err};
  auto node_key = x509::PrivateKeyFromPem(node_key_pem);
  if (!node_key) return {nullptr, base::Error("the node key is not a PEM private key")};
  x509::CertSubject subject;
  subject.common_name = peer_id;
  subject.organization = authority.name;
  subject.dns_name = std::string(kNodeCertName);
  subject.serial_hex = RandomSerialHex();
  auto [cert, cert_err] =
      x509::BuildCert(subject, node_key.get(), authority.key.get(), authority.cert.get());
  if (cert_err) return {nullptr, cert_err};
  auto creds = std::make_shared<Credentials>();
  creds->network_name = authority.name;
  creds->authority_pem = x509::CertPem(authority.cert.get());
  creds->cert_pem = x509::CertPem(cert.get());
  creds->key_pem = std::string(node_key_pem);
  creds->peer_id = peer_id;
  // Same salt as the authority seed but a different info string, so the datagram key is neither
  // the network key nor the authority seed.
  creds->datagram_key = x509::Hkdf(network_key, kSalt, kDatagramInfo, 32);
  return {std::move(creds), base::Error()};
}

std::string NewNodeKeyPem() {
  auto key = x509::NewEd25519();
  // An empty string stands for failure; LoadOrCreateNodeKey turns it into an error.
  return key ? x509::PrivateKeyPem(key.get()) : "";
}

// The lambda only makes the contents of a missing file. Whatever the file holds is then parsed as
// a private key, so a damaged file is reported with its path and never used or replaced.
std::pair<std::string, base::Error> LoadOrCreateNodeKey(const std::string& path) {
  auto [pem, err] = env::LoadOrCreateSecretFile(path, []() -> std::pair<std::string, base::Error> {
    std::string made = NewNodeKeyPem();
    if (made.empty()) return {"", base::Error("make node key failed")};
    return {made, {}};
  });
  if (err) return {"", err};
  if (!x509::PrivateKeyFromPem(pem)) {
    return {"", base::Errorf("node key file {} does not hold a PEM private key", path)};
  }
  return {pem, {}};
}

// Checks the peer's certificate against this network's authority only, and answers the peer id
// taken from its common name. A text that is not PEM fails before any check.
std::pair<std::string, base::Error> VerifyPeerCert(const Credentials& creds,
                                                   std::string_view cert_pem) {
  auto cert = x509::CertFromPem(cert_pem);
  if (!cert) return {"", base::Error("the peer's certificate is not PEM")};
  auto authority = x509::CertFromPem(creds.authority_pem);
  return x509::VerifyIssuedBy(cert.get(), authority.get());
}

// Three outcomes: an error; the open network (empty key, null credentials, key_from_file false);
// or a key with credentials. Example: setting "" reads or makes <var_dir>/network_key and sets
// key_from_file, while a 64-digit setting leaves it false.
std::pair<Membership, base::Error> LoadMembership(std::string_view setting,
                                                  const std::string& var_dir,
                                                  const std::string& peer_id) {
  Membership out;
  auto [raw, err] = NetworkKeyOf(setting, NetworkKeyPath(var_dir));
  if (err) return {{}, err};
  if (raw.empty()) return {std::move(out), {}};  // the open network
  out.network_key = std::move(raw);
  out.key_from_file = setting.empty();
  auto [node_key, key_err] = LoadOrCreateNodeKey(var_dir + "/node_key.pem");
  if (key_err) return {{}, key_err};
  auto [creds, creds_err] = MakeCredentials(out.network_key, node_key, peer_id);
  if (creds_err) return {{}, creds_err};
  out.credentials = std::move(creds);
  return {std::move(out), {}};
}

}  // namespace velmor::member
