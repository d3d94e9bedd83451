/*
 * Dispatches Hprose requests to registered methods. HandleAsync parses a request, converts every
 * call into a Prepared (an invocation or an error) before any runs, then starts each invocation
 * with a completion that stores its part in a shared Batch. The Batch writes the reply when its
 * last part arrives, on whichever thread delivers that part. Methods are stored by lower-cased
 * name under a shared_mutex, while `names_` keeps each name's first spelling in registration order
 * for the function list.
 */
#include "hprose/service.h"

#include <uuid/uuid.h>

#include <future>
#include <mutex>
#include <optional>

#include "hprose/protocol.h"

namespace velmor::hprose {

namespace {

// Lowers ASCII letters only, independent of locale; other bytes compare as they stand.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Collects the parts of one request's reply as its calls complete.
class Batch {
 public:
  Batch(std::size_t n, std::function<void(std::string)> done)
      : parts_(n), finished_(n, false), remaining_(n), done_(std::move(done)) {}

  // Records part `i` (only its first completion counts) and sends the
  // reply once every part is in.
  void Complete(std::size_t i, ReplyPart part) {
    // The reply is written under the lock, but `done_` runs after the lock is released, so a reply
    // callback that blocks or re-enters holds nothing.
    std::string reply;
    {
      std::lock_guard lock(mu_);
      // A completion that runs twice for the same index is ignored, so `remaining_` counts each
      // part once.
      if (finished_[i]) return;
      finished_[i] = true;
      parts_[i].result = std::move(part.result);
      parts_[i].error = std::move(part.error);
      if (part.args) parts_[i].args = std::move(part.args);
      // With three parts, only the completion that brings `remaining_` to 0 writes and sends the
      // reply; the earlier two return here.
      if (--remaining_ > 0) return;
      reply = WriteReply(parts_);
    }
    done_(std::move(reply));
  }

 private:
  std::mutex mu_;
  std::vector<ReplyPart> parts_;  // guarded by mu_
  std::vector<bool> finished_;    // guarded by mu_
  std::size_t remaining_;         // guarded by mu_
  std::function<void(std::string)> done_;
};

// A call ready to run: an invocation, or the error its reply part carries.
struct Prepared {
  Invocation invoke;
  base::Error error;
  // For a by-reference call, a copy of the arguments taken before they are moved into the method;
  // it comes back in the "A" part.
  std::optional<std::vector<Value>> echo;
};

}  // namespace

// uuid_unparse_lower writes 36 characters plus a terminating NUL, hence the 37-byte buffer.
std::string NewClientId() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text);
}

Service::Service(std::shared_ptr<Scheduler> scheduler)
    : push_(std::make_unique<PushHub>(std::move(scheduler))) {
  // Registered in the constructor, so "#" always comes first in `names_`.
  AddFunction(std::string(kClientIdMethod), [] { return NewClientId(); });
}

Service::~Service() = default;

void Service::AddMethod(const std::string& name, Method method) {
  std::unique_lock lock(mu_);
  // A name that matches an existing one without regard to case replaces its method; `names_` keeps
  // the first spelling and its position.
  auto [it, added] = methods_.insert_or_assign(Lower(name), std::move(method));
  if (added) names_.push_back(name);
}

void Service::AddMissingMethod(MissingMethod handler) {
  std::unique_lock lock(mu_);
  // "*" is listed once, at the place of the first AddMissingMethod; later calls only replace the
  // handler.
  if (!missing_) names_.emplace_back(kMissingMethod);
  // Held by shared_ptr so the Methods that Find builds share the handler and keep it alive.
  missing_ = std::make_shared<MissingMethod>(std::move(handler));
}

void Service::Publish(const std::string& topic, TopicOptions options) {
  push_->Publish(topic, options);
  PushHub* hub = push_.get();
  AddMethod(topic, [hub, topic](std::vector<Value> args) -> std::pair<Invocation, base::Error> {
    std::string id;
    // The first argument, when present, is the client id; a poll without arguments uses an empty
    // id, and a failed conversion fails the whole request.
    if (!args.empty()) {
      if (base::Error err = ValueToString(args[0], id)) return {Invocation(), err};
    }
    Invocation invoke = [hub, topic, id](const base::Context& ctx, Completion done) {
      hub->Poll(topic, id, ctx, [done = std::move(done)](Value message) {
        // The polled message becomes the call's result with an empty error.
        done(CallResult{std::move(message), {}});
      });
    };
    return {std::move(invoke), base::Error()};
  });
}

void Service::SetHooks(ServiceHooks hooks) {
  push_->SetHooks(PushHooks{std::move(hooks.on_subscribe), std::move(hooks.on_unsubscribe)});
  std::unique_lock lock(mu_);
  on_close_ = std::move(hooks.on_close);
}

void Service::ConnectionClosed(const base::Context& connection) {
  std::function<void(const base::Context&)> hook;
  {
    // The hook is copied under the shared lock and called outside it, so hooks may run
    // concurrently and may call back into the Service.
    std::shared_lock lock(mu_);
    hook = on_close_;
  }
  if (!hook) return;
  try {
    hook(connection);
  } catch (...) {
    // A failing hook must not reach the transport.
  }
}

std::vector<std::string> Service::FunctionNames() const {
  std::shared_lock lock(mu_);
  return names_;
}

Method Service::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = methods_.find(Lower(name));
  if (it != methods_.end()) return it->second;
  if (!missing_) return Method();
  // For an unknown name, a Method that passes the name as sent, not lower-cased, and the arguments
  // to the shared handler, whose CallResult completes the call at once.
  return [handler = missing_, name](std::vector<Value> args) -> std::pair<Invocation, base::Error> {
    Invocation invoke = [handler, name, args = std::move(args)](const base::Context& ctx,
                                                                Completion done) {
      done((*handler)(name, args, ctx));
    };
    return {std::move(invoke), base::Error()};
  };
}

void Service::HandleAsync(std::string_view request, const base::Context& ctx,
                          std::function<void(std::string reply)> done) {
  // Bytes that are no request at all come back in the error text; their
  // first kilobyte says enough, and a large body is not copied twice more.
  constexpr std::size_t kMaxEcho = 1024;
  // Requests begin with 'C' or 'z'; any other body is cut to its first kilobyte before parsing,
  // because the parse error quotes those bytes.
  if (!request.empty() && request[0] != 'C' && request[0] != 'z') {
    request = request.substr(0, kMaxEcho);
  }
  auto [req, err] = ParseRequest(request);
  if (err) return done(WriteErrorReply(err.Text()));
  if (req.function_list) return done(WriteFunctionList(FunctionNames()));

  // Every call is decoded before any runs: a bad argument fails the whole request.
  std::vector<Prepared> calls(req.calls.size());
  for (std::size_t i = 0; i < req.calls.size(); ++i) {
    Call& call = req.calls[i];
    Method method = Find(call.name);
    // An unknown name is an error for that call only; the loop goes on to decode the rest.
    if (!method) {
      calls[i].error = base::Errorf("Can't find this method {}", call.name);
      continue;
    }
    // The copy is taken before the next line moves the arguments into the method.
    if (call.by_ref) calls[i].echo = call.args;
    auto [invoke, decode_err] = method(std::move(call.args));
    // A conversion failure answers the whole request with one "E"; calls decoded before it never
    // run.
    if (decode_err) return done(WriteErrorReply(decode_err.Text()));
    calls[i].invoke = std::move(invoke);
  }

  // Every completion holds the Batch, which lives until the last one is released.
  auto batch = std::make_shared<Batch>(calls.size(), std::move(done));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Prepared& call = calls[i];
    if (!call.invoke) {
      // Error parts are completed at once; when every call is unknown, the reply is sent here
      // before HandleAsync returns.
      batch->Complete(i, ReplyPart{Value(), std::nullopt, call.error});
      continue;
    }
    auto echo = std::move(call.echo);
    Completion complete = [batch, i, echo](CallResult result) {
      batch->Complete(i, ReplyPart{std::move(result.value), echo, std::move(result.error)});
    };
    // An exception from the invocation becomes that call's error; if the invocation had already
    // completed before throwing, the Batch ignores this second completion.
    try {
      call.invoke(ctx, complete);
    } catch (const std::exception& e) {
      complete(CallResult{Value(), base::Error(e.what())});
    } catch (...) {
      complete(CallResult{Value(), base::Error("unknown exception")});
    }
  }
}

std::string Service::Handle(std::string_view request, const base::Context& ctx) {
  // std::function needs a copyable callable and std::promise is move-only, so the callback holds
  // it through a shared_ptr; get() blocks until the last call completes.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto reply = promise->get_future();
  HandleAsync(request, ctx, [promise](std::string r) { promise->set_value(std::move(r)); });
  return reply.get();
}

}  // namespace velmor::hprose
