// A web server with the node's RPC endpoint plus test-only methods, for
// driving with the real hprose npm client. Prints its port, serves until
// SIGTERM or SIGINT.
#include <signal.h>

#include <iostream>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "hprose/convert.h"
#include "apisvr/websocket_rpc.h"
#include "env/config.h"
#include "biz/drive.h"

namespace hprose = velmor::hprose;
namespace http = velmor::http;

// A user record shaped like the node's, sent as an object of class "User".
struct TestUser {
  std::string key, name;
  std::int64_t size = 0;
  std::int8_t level = 0;
  hprose::DateTime birthDate;
  std::vector<std::string> tags;
  static constexpr std::string_view kHproseClass = "User";
  // Pairs each field with the name it carries inside a "User" object on the wire.
  static auto HproseMembers() {
    return std::make_tuple(hprose::Member("key", &TestUser::key), hprose::Member("name", &TestUser::name),
                           hprose::Member("size", &TestUser::size),
                           hprose::Member("level", &TestUser::level),
                           hprose::Member("birthDate", &TestUser::birthDate),
                           hprose::Member("tags", &TestUser::tags));
  }
};

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the node and server start threads, which inherit the mask, so only the sigwait
  // below takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  velmor::env::config config;
  auto node = std::make_shared<velmor::biz::Drive>();
  // config lives in main's frame until return, after the server has stopped.
  node->config = &config;
  auto rpc = velmor::apisvr::NewWebSocketRPC(node->ctx,
                                             std::make_shared<velmor::apisvr::RPCMethods>(node));
  auto& service = rpc->Service();
  service.AddFunction("Echo", [](hprose::Value v) { return v; });
  // Changes two fields so the client can tell a decoded and re-encoded User from a bounced one:
  // name "a" comes back "a!", size 5 comes back 6.
  service.AddFunction("EchoUser", [](TestUser u) {
    u.name += "!";
    u.size += 1;
    return u;
  });
  // Answers three results as a tuple: a = "x", b = 3 gives "xx", 6 and an empty string.
  service.AddFunction("Pair", [](std::string a, std::int64_t b) {
    return std::make_tuple(a + a, b * 2, std::string(""));
  });
  // service belongs to rpc, which lives until main returns; the answer is Push's result as an
  // int64.
  service.AddFunction("PushTip", [&service](std::string id, std::string message) {
    return static_cast<std::int64_t>(service.push().Push("tip", hprose::Value(message), {id}));
  });

  auto router = std::make_shared<http::Router>();
  router->Handle("/api/wsrpc", [rpc](http::Request& q, http::Response& r) { rpc->ServeHttp(q, r); });
  http::ServerSettings settings;
  settings.address = "127.0.0.1";
  // Port 0 lets the system pick a free port; the driver learns it from the line printed below.
  settings.port = 0;
  http::Server server(settings, http::RouterHandler(router));
  // WebSocket upgrades on the same path go to the RPC's socket handler instead of the router.
  server.SetWebSocketHandler("/api/wsrpc", [rpc](http::Request q, std::unique_ptr<http::WebSocketStream> ws) {
    rpc->ServeWebSocket(q, std::move(ws));
  });
  if (auto err = server.Start()) {
    std::cerr << "start failed: " << err.Text() << "\n";
    return 1;
  }
  // endl flushes, so a driver reading the pipe sees the port at once.
  std::cout << server.Port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
