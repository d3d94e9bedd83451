#include "apisvr/web_server.h"

#include <mutex>

#include "apisvr/http/interface_filter.h"
#include "apisvr/routes.h"
#include "apisvr/websocket_rpc.h"
#include "env/env.h"
#include "log/log.h"

namespace velmor::apisvr {

namespace {
std::mutex g_mu;
std::unique_ptr<http::Server> g_server;  // guarded by g_mu
}  // namespace

std::shared_ptr<http::Router> NewRouter() {
  auto router = std::make_shared<http::Router>();
  const auto& c = env::Config;
  std::string app_dir = env::AppDirPath();
  for (const auto& [prefix, folder] : c.StaticDirs) {
    router->AddStaticFolder(prefix, app_dir + "/" + folder);
  }
  router->AddFilter(http::InterfaceFileFilter(app_dir, c.ViewsPath));

  auto rpc = NewWebSocketRPC(std::make_shared<RPCMethods>());
  router->Handle("/api/wsrpc", [rpc](http::Request& q, http::Response& r) { rpc->ServeHttp(q, r); });
  RegisterRestRoutes(*router);
  return router;
}

base::Error StartWebServer() {
  const auto& c = env::Config;
  http::ServerSettings settings;
  settings.address = c.HTTPAddr;
  settings.port = static_cast<std::uint16_t>(c.HTTPPort);
  settings.https = c.EnableHTTPS;
  settings.cert_file = c.HTTPSCertFile;
  settings.key_file = c.HTTPSKeyFile;

  auto router = NewRouter();
  auto server = std::make_unique<http::Server>(settings, http::RouterHandler(router));
  auto rpc = WebSocketRPC();
  server->SetWebSocketHandler("/api/wsrpc",
                              [rpc](http::Request q, std::unique_ptr<http::WebSocketStream> ws) {
                                rpc->ServeWebSocket(q, std::move(ws));
                              });
  if (auto err = server->Start()) {
    log::C(env::Ctx).WithError(err).Errorf("http server failed to listen");
    return err;
  }
  log::C(env::Ctx, {{"addr", c.HTTPAddr}, {"port", server->Port()}})
      .Infof("http server listening");
  std::lock_guard lock(g_mu);
  g_server = std::move(server);
  return base::Error();
}

void StopWebServer() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(g_mu);
    server = std::move(g_server);
  }
  if (!server) return;
  server->Stop();
  log::C(env::Ctx).WithError(base::Error()).Infof("http server closed");
}

std::uint16_t WebServerPort() {
  std::lock_guard lock(g_mu);
  return g_server ? g_server->Port() : 0;
}

}  // namespace velmor::apisvr
