#include "apisvr/websocket_rpc.h"

#include <mutex>

#include "apisvr/not_ready.h"
#include "hprose/protocol.h"
#include "hprose/scheduler.h"
#include "http/site_check.h"
#include "base/go.h"
#include "biz/accounts.h"
#include "log/log.h"
#include "node/node.h"

namespace velmor::apisvr {

namespace {

constexpr std::size_t kRequestIdBytes = 4;
constexpr const char* kP3P =
    "CP=\"CAO DSP COR CUR ADM DEV TAI PSA PSD IVAi IVDi CONi TELo OTPi OUR DELi SAMi OTRi "
    "UNRi PUBi IND PHY ONL UNI PUR FIN COM NAV INT DEM CNT STA POL HEA PRE GOV\"";

constexpr const char* kBusy = "server busy, try again later";

// One call whose reply may come after the code that started it moved on.
// The first of its reply and its refusal counts; the call keeps its
// waiting slot until then.
struct WaitingCall {
  std::mutex mu;
  bool answered = false;                          // guarded by mu
  std::string early_reply;                        // guarded by mu: came before waiting began
  std::shared_ptr<http::DeferredResponse> later;  // guarded by mu: the HTTP answer
  std::unique_ptr<http::ClientSlots::Slot> slot;  // guarded by mu

  bool Answered() {
    std::lock_guard lock(mu);
    return answered;
  }
  // Marks the call answered; false when it already was. Gives its slot back.
  bool Answer() {
    std::unique_ptr<http::ClientSlots::Slot> released;
    std::lock_guard lock(mu);
    if (answered) return false;
    answered = true;
    released = std::move(slot);
    return true;
  }
};

// Calls of one WebSocket running on tasks: past kMaxCallsRunning the
// connection stops reading until one ends, so a client that sends faster
// than it is served waits instead of queueing tasks without bound.
constexpr int kMaxCallsRunning = 8;

struct CallGate {
  std::mutex mu;
  int running = 0;      // guarded by mu
  bool paused = false;  // guarded by mu

  void Enter(http::WebSocketStream& conn) {
    std::lock_guard lock(mu);
    if (++running >= kMaxCallsRunning && !paused) {
      paused = true;
      conn.PauseReading();
    }
  }
  void Leave(http::WebSocketStream& conn) {
    std::lock_guard lock(mu);
    if (--running < kMaxCallsRunning && paused) {
      paused = false;
      conn.ResumeReading();
    }
  }
};

// Whether calls are served now (an empty check serves every call).
bool Serves(const ReadyFunc& ready) { return !ready || ready(); }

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

webSocketRPC::webSocketRPC(std::shared_ptr<hprose::Service> service, base::Context root,
                           WaitingLimits limits, ReadyFunc ready)
    : service_(std::move(service)),
      root_(std::move(root)),
      ready_(std::move(ready)),
      waiting_(std::make_shared<http::ClientSlots>(limits.per_client, limits.total)) {}

void webSocketRPC::ServeHttp(http::Request& request, http::Response& response) {
  if (!http::IsSameSite(request)) {
    response.SendError(403, "cross-site request refused");
    return;
  }
  const std::string& method = request.Method();
  if (method == "POST") {
    SetCommonHeaders(request, response);
    if (!Serves(ready_)) {
      response.SendError(kNotReadyStatus, kNotReady);
      return;
    }
    ServePost(request, response);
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

void webSocketRPC::ServePost(const http::Request& request, http::Response& response) {
  auto call = std::make_shared<WaitingCall>();
  auto [ctx, cancel] = base::WithCancel(root_);
  // The methods see the caller's address (bounds per client).
  base::Context call_ctx = biz::WithClientAddress(ctx, http::ClientAddress(request.RemoteAddress()));
  service_->HandleAsync(request.Body(), call_ctx, [call, cancel = cancel](std::string reply) {
    std::shared_ptr<http::DeferredResponse> later;
    std::unique_ptr<http::ClientSlots::Slot> slot;
    {
      std::lock_guard lock(call->mu);
      if (call->answered) return;
      call->answered = true;
      if (!call->later) {
        call->early_reply = std::move(reply);
        return;
      }
      later = std::move(call->later);
      slot = std::move(call->slot);
    }
    later->Answer().SetBody(std::move(reply));
    later->Finish();
    cancel();
  });
  std::unique_lock lock(call->mu);
  if (call->answered) {
    response.SetBody(std::move(call->early_reply));
    lock.unlock();
    cancel();
    return;
  }
  // The call waits (a push poll): answer later, without holding this thread.
  auto slot = waiting_->Acquire(http::ClientAddress(request.RemoteAddress()));
  auto later = slot ? response.Defer() : nullptr;
  if (!later) {
    call->answered = true;  // a late reply is dropped
    lock.unlock();
    cancel();
    response.SendError(503, slot ? kBusy : kTooManyWaiting);
    // A client past the bound gives its connection back too.
    response.Header().Set("Connection", "close");
    return;
  }
  call->later = later;
  call->slot = std::move(slot);
  lock.unlock();
  // A client that leaves, or a server that stops, ends the call now.
  later->Context().OnCancel(cancel);
}

void webSocketRPC::ServeWebSocket(const http::Request& request,
                                  std::unique_ptr<http::WebSocketStream> ws) {
  std::shared_ptr<http::WebSocketStream> conn = std::move(ws);
  if (!http::IsSameSite(request)) {
    log::C(root_, {{"origin", request.Header("Origin")}})
        .Warnf("web-socket from another origin refused");
    conn->Start([](std::string, bool) {}, [](base::Error) {});
    conn->Close();
    return;
  }
  // Push polls of this connection end when it closes.
  auto [ctx, cancel] = base::WithCancel(root_);
  auto service = service_;
  auto waiting = waiting_;
  auto ready = ready_;
  std::string client = http::ClientAddress(conn->RemoteAddress());
  auto gate = std::make_shared<CallGate>();
  conn->Start(
      [service, conn, ctx = ctx, waiting, ready, client, gate](std::string message, bool binary) {
        if (!binary || message.size() < kRequestIdBytes) return;
        std::string id = message.substr(0, kRequestIdBytes);
        if (!Serves(ready)) {
          conn->Send(id + hprose::WriteErrorReply(kNotReady), /*binary=*/true);
          return;
        }
        gate->Enter(*conn);
        bool started = base::Go([service, conn, ctx, waiting, client, id, gate,
                                 message = std::move(message)] {
          struct Leave {
            CallGate& gate;
            http::WebSocketStream& conn;
            ~Leave() { gate.Leave(conn); }
          } leave{*gate, *conn};
          auto call = std::make_shared<WaitingCall>();
          auto [call_ctx, call_cancel] = base::WithCancel(ctx);
          service->HandleAsync(std::string_view(message).substr(kRequestIdBytes),
                               biz::WithClientAddress(call_ctx, client),
                               [call, conn, id, call_cancel = call_cancel](std::string reply) {
                                 if (call->Answer()) conn->Send(id + reply, /*binary=*/true);
                                 call_cancel();
                               });
          if (call->Answered()) return;
          // The call waits (a push poll): it holds a slot until answered.
          auto slot = waiting->Acquire(client);
          {
            std::lock_guard lock(call->mu);
            if (call->answered) return;
            if (slot) {
              call->slot = std::move(slot);
              return;
            }
          }
          if (call->Answer()) conn->Send(id + hprose::WriteErrorReply(kTooManyWaiting), true);
          call_cancel();
        });
        if (!started) {
          gate->Leave(*conn);
          conn->Send(id + hprose::WriteErrorReply(kBusy), /*binary=*/true);
        }
      },
      [service, ctx = ctx, cancel = cancel](base::Error) {
        cancel();
        service->ConnectionClosed(ctx);
      });
}

std::shared_ptr<webSocketRPC> NewWebSocketRPC(const base::Context& root,
                                              std::shared_ptr<RPCMethods> methods,
                                              WaitingLimits limits) {
  // Push-topic time-outs run on the node's clock.
  auto service = std::make_shared<hprose::Service>(
      std::make_shared<hprose::ThreadScheduler>(methods->Node()->clock));
  auto ready = [node = methods->Node()] { return node::Ready(*node); };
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
  return std::make_shared<webSocketRPC>(std::move(service), root, limits, std::move(ready));
}

}  // namespace velmor::apisvr
