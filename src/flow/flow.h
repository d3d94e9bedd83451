// The flow engine: runs an operation as named steps, one after another
// (Waterfall) or side by side (Parallel, SubParallel), on one Flow object
// that collects errors by name.
//
// Each step's begin and end is logged at debug level with a hierarchical
// step number ("/", "1.", "2.1." ...) and the shared progress of the root
// flow. Between steps the engine checks for Cancel and for a passed
// context deadline. A marked error does not stop a Waterfall; a step that
// must not run after a failure asks HasError() first. An exception thrown
// inside a step is caught, handed with a stack text (at most 4096 bytes) to
// the flow's crash handler, the remaining steps are skipped, and the call
// returns normally. The stack text lists the frames of the throw itself
// (see throw_stack.h), from the throwing function outwards.
//
// Usage: an operation type derives from Flow and adds its inputs and
// results as fields; its steps are member functions:
//
//   struct renameFlow : flow::Flow { void Parse(const base::Context&); ... };
//   auto [f, fctx] = flow::New<renameFlow>(ctx);
//   f->Waterfall(fctx, "Rename", {FLOW_STEP(f, Parse), FLOW_STEP(f, Result)});
//
// Thread-safety: the error map and the cancelled flag may be used from
// parallel steps; fields a derived type adds are not guarded by the engine.
// Each step runs with its own StepInfo, which is never written once the step
// has started, so a step may hand its context to a flow it starts on another
// thread (New + Waterfall/Parallel there) and return while that flow runs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::flow {

using base::Context;

// The position and progress share of the step being run. The engine makes
// one per step and does not change it afterwards; a nested flow derives its
// own from a copy.
struct StepInfo {
  std::string Desc;
  std::string Depth;
  float Progress = 1.0f;
  bool Split = true;
};

class Flow;

// A runnable step.
class Stepper {
 public:
  virtual ~Stepper() = default;
  virtual std::string Descx() const = 0;
  virtual void Exec(const Context& ctx, Flow& flow) = 0;
};
using StepperPtr = std::shared_ptr<Stepper>;

// The ordinary step: a function of the context and its description.
class Step : public Stepper {
 public:
  Step(std::function<void(const Context&)> func, std::string desc)
      : Func(std::move(func)), Desc(std::move(desc)) {}
  std::string Descx() const override { return Desc; }
  void Exec(const Context& ctx, Flow&) override {
    if (Func) Func(ctx);
  }
  std::function<void(const Context&)> Func;
  std::string Desc;
};

// A step running member function `method` of `self` under the given name.
template <typename F>
StepperPtr Bind(F* self, void (F::*method)(const Context&), std::string name) {
  return std::make_shared<Step>([self, method](const Context& c) { (self->*method)(c); },
                                std::move(name));
}
template <typename F>
StepperPtr Bind(const std::shared_ptr<F>& self, void (F::*method)(const Context&),
                std::string name) {
  return Bind(self.get(), method, std::move(name));
}

// FLOW_STEP(f, Method): the step running f->Method, named "Method".
#define FLOW_STEP(self, Method)                                                              \
  ::velmor::flow::Bind(self, &std::remove_cvref_t<decltype(*(self))>::Method, #Method)

// A step of a Waterfall that runs `steps` side by side.
StepperPtr SubParallel(std::string desc, std::vector<StepperPtr> steps);

// Observes progress.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void FlowForward(const Context& ctx, bool done, float progress,
                           const StepInfo& info) = 0;
};

// Receives a failure raised inside a step: its text and a stack text.
using CrashHandler = std::function<void(const std::string& value, const std::string& stack)>;

// The handler new flows start with; the start-up replaces it by the
// process crash handler. Prints "value\n\nstack\n" to standard output.
void SetDefaultCrashHandler(CrashHandler handler);
CrashHandler DefaultCrashHandler();

// The stack text handed to crash handlers is cut to this many bytes.
inline constexpr std::size_t kMaxStackText = 4096;

// One marked error.
struct errorInfo {
  int Order = 0;
  base::Error Err;
  std::string Line;
};
using ErrorMap = std::map<std::string, errorInfo>;

// The shared progress accumulator of one root context.
struct flowScalar {
  std::mutex mu;
  float Progress = 0;  // guarded by mu
};

// Adds a fresh progress accumulator under "flow_scalar" unless `ctx` has one.
Context NewContext(const Context& ctx);

class Flow {
 public:
  Flow() = default;
  virtual ~Flow() = default;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Prepares this flow to run under `ctx` and answers the flow context the
  // steps must be run with. New<F>() is the usual way to call it. Called in
  // a step, the new flow's steps take over that step's progress share, so
  // the step adds nothing when it ends; called on behalf of a step that has
  // already ended (a flow set up later on another thread), the share has
  // been counted and the new flow's steps add nothing.
  Context Init(const Context& ctx, base::CancelFunc cancel = {},
               std::shared_ptr<Watcher> watcher = nullptr);

  void Waterfall(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps);
  void Parallel(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps);

  // Records `err` under `name` (replacing an entry of that name) with the
  // caller's source line and the next marking order.
  void MarkError(const std::string& name, base::Error err,
                 std::source_location loc = std::source_location::current());
  void UnmarkError(const std::string& name);
  // With no names: every marked error, or nullopt when none. With names:
  // the marked ones among them, or nullopt when none of them is marked.
  // Copies what it answers; to test for a failure use HasError.
  std::optional<ErrorMap> Error(const std::vector<std::string>& names = {}) const;
  // Whether any error is marked: Error().has_value() without the copy.
  bool HasError() const;
  // Whether any of `names` is marked (with no names: whether any error is):
  // Error(names).has_value() without the copy.
  bool HasError(const std::vector<std::string>& names) const;
  // The error marked first (lowest order), or no error.
  base::Error FirstError() const;
  // "" or "flow has N errors\n" followed by "---errors[name]:text [line]\n" lines.
  std::string ErrorString() const;
  // Logs the marked errors at error level with the log id of `ctx`.
  void PrintErrors(const Context& ctx) const;

  // Sets the cancelled flag and calls the cancel function: steps not yet
  // started are skipped; a running step is not interrupted.
  void Cancel(const Context& ctx);
  bool IsCancel() const { return isCancel_.load(); }

  void SetManualCalcProgress(bool on) { manualCalcProgress_ = on; }
  void IncreaseProgress(const Context& ctx, float delta);

  CrashHandler CrashHandle;

 private:
  friend class subParallel;
  void runParallel(const Context& ctx, const StepInfo& parent, std::vector<StepperPtr>& steps);
  bool canceledOrTimeout(const Context& ctx) const;
  void reportBegin(const Context& ctx, const StepInfo& info);
  void reportDone(const Context& ctx, const StepInfo& info);
  void frame(const Context& ctx, std::string_view kind, std::string_view desc, std::size_t count,
             const std::function<void(const StepInfo&, std::string&)>& body);
  // Runs `body`; an exception goes to CrashHandle and answers false.
  bool guarded(const std::string& where, const std::function<void()>& body);

  std::shared_ptr<flowScalar> scalar_;
  std::shared_ptr<Watcher> watcher_;
  std::atomic<bool> manualCalcProgress_{false};
  mutable std::shared_mutex errorLock_;
  std::optional<ErrorMap> errors_;  // guarded by errorLock_
  int errorOrder_ = -1;             // guarded by errorLock_
  base::CancelFunc cancel_;
  std::atomic<bool> isCancel_{false};
};

// Makes a flow of type F (default-constructible, derived from Flow) and
// answers it with the flow context its steps must run with.
template <typename F = Flow>
std::pair<std::shared_ptr<F>, Context> New(const Context& ctx, base::CancelFunc cancel = {},
                                           std::shared_ptr<Watcher> watcher = nullptr) {
  auto f = std::make_shared<F>();
  Context fctx = f->Init(ctx, std::move(cancel), std::move(watcher));
  return {f, fctx};
}

// Runs `body`; if it throws, hands the failure and a stack text to
// `handler` and answers false. Without a handler the failure propagates.
bool DoRecover(const CrashHandler& handler, const std::function<void()>& body,
               const std::string& where = {});

// The step information of `ctx`, or the root description. Read-only: the
// running step's information is shared with the flows it starts.
std::shared_ptr<const StepInfo> CurrentStep(const Context& ctx);

}  // namespace velmor::flow
