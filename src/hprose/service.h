// Service: the server side of Hprose 2.0 RPC, independent of any transport.
//
// A transport (WebSocket, HTTP POST) hands each request's bytes to
// HandleAsync (or Handle) with a context for the connection and sends back
// the bytes it gets; framing such as the WebSocket request id stays with the
// transport. The Service answers:
//   "z"                 the function list: "#", then every registered name
//                       in registration order (topics and "*" included),
//                       written without references;
//   one or more calls   one reply part per call, in call order: "R" with
//                       the result ("A" with the arguments after a
//                       by-reference call) or "E" with an error text.
// Names are matched without regard to ASCII case. An unknown name answers
// "Can't find this method <name>" for that call only, unless a missing-
// method handler ("*") is registered. A request that does not parse, or an
// argument that does not convert, fails the whole request with one "E"
// (bytes that do not begin a request are quoted in it up to 1 KiB).
// A call that throws answers "E" with the exception's text.
//
// "#" is always registered: it answers a fresh random UUID, the client id
// that push polls carry. Publish() adds a push topic (see push.h).
//
// Thread-safety: registration (AddFunction, AddMethod, AddMissingMethod,
// Publish, SetHooks) must finish before requests are handled; after that
// every member may be called from any thread, and calls run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hprose/method.h"
#include "hprose/push.h"
#include "hprose/scheduler.h"
#include "hprose/value.h"
#include "base/context.h"

namespace velmor::hprose {

// The name of the function that hands out client ids.
inline constexpr std::string_view kClientIdMethod = "#";
// The name under which a missing-method handler is listed.
inline constexpr std::string_view kMissingMethod = "*";

// Handles calls of names nobody registered: gets the name as sent.
using MissingMethod = std::function<CallResult(
    const std::string& name, const std::vector<Value>& args, const base::Context& ctx)>;

// Event hooks of the service.
struct ServiceHooks {
  // A client id started or stopped polling a topic (see push.h).
  std::function<void(const std::string& topic, const std::string& id)> on_subscribe;
  std::function<void(const std::string& topic, const std::string& id)> on_unsubscribe;
  // A transport connection ended (the transport reports it).
  std::function<void(const base::Context& connection)> on_close;
};

class Service {
 public:
  // Push timers run on `scheduler`, or on a thread of the service's own.
  explicit Service(std::shared_ptr<Scheduler> scheduler = nullptr);
  // Answers the push polls still waiting with null.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers `fn` under `name` (see method.h for the conversions). A name
  // registered again replaces the earlier function and keeps its place.
  template <typename F>
  void AddFunction(const std::string& name, F fn) {
    AddMethod(name, MakeMethod(std::move(fn)));
  }
  // Registers a Method as is: for functions that answer later.
  void AddMethod(const std::string& name, Method method);
  // Registers the handler for unknown names, listed as "*".
  void AddMissingMethod(MissingMethod handler);

  // Publishes a push topic: a function `topic(id)` that long-polls the
  // client's next message. Publish topics after the methods to list them last.
  void Publish(const std::string& topic, TopicOptions options = {});
  // The topics' messages and subscribers.
  PushHub& push() { return *push_; }

  void SetHooks(ServiceHooks hooks);
  // Runs the close hook; the transport calls it when a connection ends (and
  // cancels that connection's context, which ends its waiting polls).
  void ConnectionClosed(const base::Context& connection);

  // Answers one request through `done`, which runs exactly once: before
  // HandleAsync returns, or later on the thread that completes the last
  // call (a push or a push time-out). `ctx` is the connection's context.
  void HandleAsync(std::string_view request, const base::Context& ctx,
                   std::function<void(std::string reply)> done);
  // The same, waiting for the reply (which a push poll may delay up to its time-out).
  std::string Handle(std::string_view request, const base::Context& ctx = {});

  // The names the function list shows, in order.
  std::vector<std::string> FunctionNames() const;

 private:
  // The method for `name`, or an empty Method.
  Method Find(const std::string& name) const;

  mutable std::shared_mutex mu_;
  std::vector<std::string> names_;                      // guarded by mu_
  std::unordered_map<std::string, Method> methods_;     // by lower-case name; guarded by mu_
  std::shared_ptr<MissingMethod> missing_;              // guarded by mu_
  std::function<void(const base::Context&)> on_close_;  // guarded by mu_
  std::unique_ptr<PushHub> push_;
};

// A new random (version 4) UUID in lower-case 8-4-4-4-12 form.
std::string NewClientId();

}  // namespace velmor::hprose
