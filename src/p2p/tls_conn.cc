/*
 * Secures a punched TCP connection with mutual TLS 1.3 and checks the other end's identity.
 * SecureConn builds a fresh SSL context from the credentials for each call and picks the server or
 * client role by comparing the two peer ids. It runs the handshake through RunOp on the
 * connection's strand, then requires the peer certificate's common name to equal the expected peer
 * id. On a failure after the stream exists, the socket is closed on the strand before the error is
 * returned.
 */
#include "p2p/tls_conn.h"

#include <openssl/ssl.h>

#include <memory>

#include "member/x509_build.h"
#include "p2p/punch_conn.h"
#include "p2p/punch_op.h"

namespace velmor::p2p {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// The context of one handshake: own certificate and key, the authority as
// the only root, a certificate required from the other end.
std::pair<std::unique_ptr<ssl::context>, base::Error> MakeContext(
    const member::Credentials& creds) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls);
  boost::system::error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_options(
      ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  // Each step runs only while ec is clear, so the first failing step is the one reported.
  if (!ec) ctx->add_certificate_authority(asio::buffer(creds.authority_pem), ec);
  if (!ec) ctx->use_certificate_chain(asio::buffer(creds.cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(creds.key_pem), ssl::context::pem, ec);
  // With verify_fail_if_no_peer_cert, the server role also refuses a handshake in which the client
  // sends no certificate.
  if (!ec) ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return {nullptr, base::Errorf("tls setup failed:{}", ec.message())};
  return {std::move(ctx), base::Error()};
}

// The common name of the certificate the other end presented.
std::string PeerCommonName(TlsStream& stream) {
  // get1 returns a counted reference, which X509Ptr releases. Without a peer certificate the name
  // is empty.
  member::x509::X509Ptr cert(SSL_get1_peer_certificate(stream.native_handle()));
  return cert ? member::x509::CommonName(cert.get()) : std::string();
}

}  // namespace

bool IsTlsServer(const std::string& ownPeerId, const std::string& remotePeerId) {
  // A plain string comparison gives the two ends opposite answers whenever their ids differ. For
  // example, between "a1" and "b2" the "a1" end is the server.
  return ownPeerId < remotePeerId;
}

std::pair<ConnPtr, base::Error> SecureConn(const base::Context& ctx, const io::RuntimePtr& runtime,
                                           const base::ClockPtr& clock, io::Strand strand,
                                           tcp::socket socket, const member::Credentials& creds,
                                           const std::string& remotePeerId) {
  auto [sslCtx, err] = MakeContext(creds);
  if (err) {
    boost::system::error_code ignored;
    // The socket is closed even on a setup failure, so the header's rule holds: every error comes
    // after the socket was closed.
    socket.close(ignored);
    return {nullptr, err};
  }
  // Shared so that the handshake and cancel closures keep the stream alive past a timed-out wait.
  auto stream = std::make_shared<TlsStream>(std::move(socket), *sslCtx);
  auto role = IsTlsServer(creds.peer_id, remotePeerId) ? ssl::stream_base::server
                                                       : ssl::stream_base::client;
  OpResult res = RunOp(
      *runtime, strand, *clock, kTlsHandshakeTimeout, ctx, nullptr,
      [stream, role](OpDone done) {
        stream->async_handshake(role, [stream, done](auto ec) { done(ec, 0); });
      },
      [stream] {
        boost::system::error_code ignored;
        // Closing the TCP layer makes the pending handshake complete with an error, so RunOp's
        // grace wait can see it.
        stream->next_layer().close(ignored);
      });
  auto fail = [&](base::Error e) -> std::pair<ConnPtr, base::Error> {
    // The close is posted to the strand because the stream is used there. It also runs after a
    // successful handshake whose name check failed.
    runtime->Post(strand, [stream] {
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
    });
    return {nullptr, e};
  };
  if (res.timedOut) return fail(base::Error("tls handshake timeout"));
  if (res.closed) return fail(base::Error("tls handshake canceled"));
  if (res.ec) return fail(base::Errorf("tls handshake failed:{}", res.ec.message()));
  // verify_peer has already checked the chain against the authority; this comparison ties the
  // verified certificate to the expected peer.
  std::string name = PeerCommonName(*stream);
  if (name != remotePeerId) {
    return fail(base::Errorf("peer certificate names {}, not {}", name, remotePeerId));
  }
  // The strand moves with the stream, and the connection keeps running its I/O there.
  return {NewTlsConn(runtime, clock, std::move(strand), std::move(stream)), {}};
}

}  // namespace velmor::p2p
