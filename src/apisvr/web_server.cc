#include "biz/drive.h"
#include "apisvr/web_server.h"

#include <algorithm>

#include "apisvr/files/file_upload.h"
#include "http/interface_filter.h"
#include "http/site_check.h"
#include "apisvr/routes.h"
#include "log/log.h"

namespace velmor::apisvr {

namespace {

// The browser UI loads only its own files and talks only to this node:
// no inline script or style, no other origin, no framing.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self' ws: wss:; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'";

}  // namespace

void SetSecurityHeaders(http::Response& response) {
  response.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
  response.Header().Set("X-Content-Type-Options", "nosniff");
}

std::shared_ptr<http::Router> NewRouter(const biz::DrivePtr& node,
                                        std::shared_ptr<webSocketRPC> rpc) {
  auto router = std::make_shared<http::Router>();
  const auto& c = *node->config;
  const std::string& app_dir = node->folders.app;
  for (const auto& [prefix, folder] : c.StaticDirs) {
    router->AddStaticFolder(prefix, app_dir + "/" + folder);
  }
  // The interface-file filter answers GET requests only, and never from the
  // node's own configuration and data folders.
  router->AddFilter(http::InterfaceFileFilter(app_dir, c.ViewsPath, {"conf", "var"}), {"GET"});

  router->Handle("/api/wsrpc", [rpc](http::Request& q, http::Response& r) { rpc->ServeHttp(q, r); });
  RegisterRestRoutes(*router, node);
  return router;
}

WebServer::WebServer(biz::DrivePtr node) : node_(std::move(node)) {}

WebServer::~WebServer() { Stop(); }

base::Error WebServer::Start() {
  std::lock_guard lock(mu_);
  if (server_) return base::Error("http server is already running");
  const auto& c = *node_->config;
  http::ServerSettings settings;
  settings.address = c.HTTPAddr;
  settings.port = static_cast<std::uint16_t>(c.HTTPPort);
  settings.https = c.EnableHTTPS;
  settings.cert_file = c.HTTPSCertFile;
  settings.key_file = c.HTTPSKeyFile;
  settings.runtime = node_->io;  // null (tests): the server runs its own
  // Form files go next to the upload store (one file system, so a handler
  // can rename them into place); a node without an upload manager or
  // upload folder (tests) keeps them in memory.
  if (node_->uploads && !node_->folders.upload.empty()) settings.spool_dir = node_->folders.upload + "/tmp/parts";
  // The only plain bodies the node reads are RPC requests: as large as a
  // WebSocket message at most.
  settings.max_body_bytes = settings.max_websocket_message_bytes;
  // The only form bodies are upload chunks, bounded by UploadMaxChunkSize.
  settings.multipart = ChunkFormLimits(c.UploadMaxChunkSize);

  WaitingLimits limits;
  limits.per_client = static_cast<std::size_t>(std::max(0, c.RPCMaxWaitingPerClient));
  limits.total = static_cast<std::size_t>(std::max(0, c.RPCMaxWaiting));
  auto rpc = NewWebSocketRPC(node_->ctx, std::make_shared<RPCMethods>(node_), limits);
  auto router = NewRouter(node_, rpc);
  auto route = http::RouterHandler(router);
  auto server = std::make_unique<http::Server>(
      settings, [route](http::Request& request, http::Response& response) {
        SetSecurityHeaders(response);
        route(request, response);
      });
  http::SiteRules site;
  site.loopback_only = http::IsLoopbackName(c.HTTPAddr);
  site.allowed_hosts = c.HTTPAllowedHosts;
  server->AddHeadCheck(http::SiteCheck(std::move(site)));
  server->AddHeadCheck(http::RouteCheck(router));
  server->SetWebSocketHandler("/api/wsrpc",
                              [rpc](http::Request q, std::unique_ptr<http::WebSocketStream> ws) {
                                rpc->ServeWebSocket(q, std::move(ws));
                              });
  if (auto err = server->Start()) {
    log::C(node_->ctx).WithError(err).Errorf("http server failed to listen");
    return err;
  }
  log::C(node_->ctx, {{"addr", c.HTTPAddr}, {"port", server->Port()}})
      .Infof("http server listening");
  server_ = std::move(server);
  return base::Error();
}

void WebServer::Stop() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  server->Stop();
  log::C(node_->ctx).WithError(base::Error()).Infof("http server closed");
}

std::uint16_t WebServer::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace velmor::apisvr
