/*
 * Maps a node's optional credentials onto gRPC transport credentials. Null credentials select
 * insecure server and channel credentials; otherwise both sides load the authority, key and
 * certificate PEMs for mutual TLS. CertificatePeerId and IsMembershipFailure read back what the
 * TLS layer produced: the peer certificate's common name, and whether a failed call's status text
 * points at the secure setup.
 */
#include "pubsub/transport_security.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace velmor::pubsub {

std::shared_ptr<grpc::ServerCredentials> ServerTransport(const member::CredentialsPtr& creds) {
  if (!creds) return grpc::InsecureServerCredentials();
  // The server rejects any client that presents no certificate, or one that does not verify
  // against pem_root_certs.
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = creds->authority_pem;
  options.pem_key_cert_pairs.push_back({creds->key_pem, creds->cert_pem});
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> ChannelTransport(const member::CredentialsPtr& creds) {
  if (!creds) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = creds->authority_pem;
  options.pem_private_key = creds->key_pem;
  options.pem_cert_chain = creds->cert_pem;
  return grpc::SslCredentials(options);
}

void SecureChannelArgs(const member::CredentialsPtr& creds, grpc::ChannelArguments& args) {
  if (creds) args.SetSslTargetNameOverride(std::string(member::kNodeCertName));
}

std::string CertificatePeerId(const grpc::AuthContext* auth) {
  if (auth == nullptr) return "";
  auto names = auth->FindPropertyValues("x509_common_name");
  // Only the first common name is used when the auth context carries several.
  if (names.empty()) return "";
  return std::string(names.front().data(), names.front().size());
}

bool IsMembershipFailure(const grpc::Status& status, bool keyed) {
  if (status.ok()) return false;
  // Without keys, the only sign of a membership failure is the peer dropping the connection, which
  // shows up as a "Socket closed" message.
  if (!keyed) return status.error_message().find("Socket closed") != std::string::npos;
  std::string text = status.error_message();
  // Lowercased first so that, for example, "SSL" and "ssl" in the status text both match the mark
  // "ssl".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kMarks = {
      "handshake", "ssl", "tls", "certificate", "security"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

}  // namespace velmor::pubsub
