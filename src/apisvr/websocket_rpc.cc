#include "apisvr/websocket_rpc.h"

#include <cctype>

#include "base/go.h"
#include "log/log.h"

namespace velmor::apisvr {

namespace {

constexpr std::size_t kRequestIdBytes = 4;
constexpr const char* kP3P =
    "CP=\"CAO DSP COR CUR ADM DEV TAI PSA PSD IVAi IVDi CONi TELo OTPi OUR DELi SAMi OTRi "
    "UNRi PUBi IND PHY ONL UNI PUR FIN COM NAV INT DEM CNT STA POL HEA PRE GOV\"";

// "scheme://host[:port]" → "host[:port]".
std::string OriginHost(const std::string& origin) {
  auto pos = origin.find("://");
  std::string rest = pos == std::string::npos ? origin : origin.substr(pos + 3);
  auto slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SetCommonHeaders(const http::Request& request, http::Response& response) {
  response.Header().Set("Content-Type", "text/plain");
  response.Header().Set("P3P", kP3P);
  std::string origin = request.Header("Origin");
  if (!origin.empty() && origin != "null") {
    response.Header().Set("Access-Control-Allow-Origin", origin);
    response.Header().Set("Access-Control-Allow-Credentials", "true");
  } else {
    response.Header().Set("Access-Control-Allow-Origin", "*");
  }
}

}  // namespace

bool IsSameOrigin(const http::Request& request) {
  std::string origin = request.Header("Origin");
  if (origin.empty()) return true;
  return Lower(OriginHost(origin)) == Lower(request.Header("Host"));
}

webSocketRPC::webSocketRPC(std::shared_ptr<hprose::Service> service, base::Context root)
    : service_(std::move(service)), root_(std::move(root)) {}

void webSocketRPC::ServeHttp(http::Request& request, http::Response& response) {
  if (!IsSameOrigin(request)) {
    response.SendError(403, "cross-origin requests are not accepted");
    return;
  }
  const std::string& method = request.Method();
  if (method == "POST") {
    auto [ctx, cancel] = base::WithCancel(root_);
    SetCommonHeaders(request, response);
    response.SetBody(service_->Handle(request.Body(), ctx));
    cancel();
  } else if (method == "GET" || method == "HEAD") {
    SetCommonHeaders(request, response);
    response.SetBody(service_->Handle("z"));
  } else if (method == "OPTIONS") {
    SetCommonHeaders(request, response);
    response.SetBody("");
  } else {
    response.SendError(400, "Bad Request");
  }
}

void webSocketRPC::ServeWebSocket(const http::Request& request,
                                  std::unique_ptr<http::WebSocketStream> ws) {
  std::shared_ptr<http::WebSocketStream> conn = std::move(ws);
  if (!IsSameOrigin(request)) {
    log::C(root_, {{"origin", request.Header("Origin")}})
        .Warnf("web-socket from another origin refused");
    conn->Start([](std::string, bool) {}, [](base::Error) {});
    conn->Close();
    return;
  }
  // Push polls of this connection end when it closes.
  auto [ctx, cancel] = base::WithCancel(root_);
  auto service = service_;
  conn->Start(
      [service, conn, ctx = ctx](std::string message, bool binary) {
        if (!binary || message.size() < kRequestIdBytes) return;
        base::Go([service, conn, ctx, message = std::move(message)] {
          std::string id = message.substr(0, kRequestIdBytes);
          service->HandleAsync(std::string_view(message).substr(kRequestIdBytes), ctx,
                               [conn, id](std::string reply) {
                                 conn->Send(id + reply, /*binary=*/true);
                               });
        });
      },
      [service, ctx = ctx, cancel = cancel](base::Error) {
        cancel();
        service->ConnectionClosed(ctx);
      });
}

std::shared_ptr<webSocketRPC> NewWebSocketRPC(const base::Context& root,
                                              std::shared_ptr<RPCMethods> methods) {
  auto service = std::make_shared<hprose::Service>();
  RegisterRPCMethods(*service, std::move(methods));
  for (const char* topic : kPushTopics) {
    service->Publish(topic, hprose::TopicOptions{std::chrono::seconds(120), std::chrono::seconds(3)});
  }
  hprose::ServiceHooks hooks;
  hooks.on_subscribe = [root](const std::string& topic, const std::string& id) {
    log::C(root).Infof("1. web-socket OnSubscribe, topic:{}, id:{}", topic, id);
  };
  hooks.on_unsubscribe = [root](const std::string& topic, const std::string& id) {
    log::C(root).Infof("2. web-socket OnUnsubscribe, topic:{}, id:{}", topic, id);
  };
  hooks.on_close = [root](const base::Context&) {
    log::C(root).Infof("3. web-socket OnClose.....");
  };
  service->SetHooks(std::move(hooks));
  return std::make_shared<webSocketRPC>(std::move(service), root);
}

}  // namespace velmor::apisvr
