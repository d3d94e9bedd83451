/*
 * Runs steps in order (Waterfall) or at once (Parallel), adds each finished step's share to a
 * running progress total, reports begin and done to an optional Watcher, passes exceptions to a
 * crash handler, and keeps named errors. The Context carries the state: under "flow_scalar" a
 * flowScalar with the total and its mutex, shared by flows nested under one context, and under
 * "flow_stack" the running step's stepNode. Init sets the scalar and crash handler the runners
 * read, so it comes first. A flow or sub-group started inside a step takes over that step's share
 * and divides it among its own steps.
 */
#include "flow/flow.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/go.h"
#include "flow/throw_stack.h"
#include "log/log.h"

namespace velmor::flow {

namespace {

constexpr std::string_view kScalarKey = "flow_scalar";
constexpr std::string_view kStackKey = "flow_stack";

std::mutex g_default_mu;
// Allocated once and never freed, so it stays usable during static destruction; it is reached only
// under g_default_mu. The default handler prints the value, a blank line, then the stack to
// stdout.
CrashHandler& DefaultHandlerSlot() {
  static CrashHandler* handler = new CrashHandler([](const std::string& value,
                                                      const std::string& stack) {
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputs("\n\n", stdout);
    std::fwrite(stack.data(), 1, stack.size(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  });
  return *handler;
}

// What the context key "flow_stack" holds: the information of one running
// step, and whether a nested flow has taken over its progress share.
struct stepNode {
  // kOpen moves once, either to kTaken by a nested flow or to kEnded when the step finishes;
  // whichever compare-exchange runs first decides.
  enum : int { kOpen, kTaken, kEnded };

  explicit stepNode(StepInfo i, int s = kOpen) : info(std::move(i)), state(s) {}

  // A nested flow covers this step's share. False when the step has
  // already ended and counted its share itself.
  bool TakeOver() {
    // True for the first taker and for any later one. False only once End has run, and then the
    // nested flow must not count the share.
    int s = kOpen;
    return state.compare_exchange_strong(s, kTaken) || s == kTaken;
  }
  // The step has ended: its information as reported, Split when a nested
  // flow took the share over.
  StepInfo End() {
    int s = kOpen;
    StepInfo done = info;
    // When taken, the nested flow's steps add the share, so Split stops reportDone adding it
    // again. A 0.5 step split into two inner steps gains 0.25 twice, not a further 0.5.
    if (!state.compare_exchange_strong(s, kEnded)) done.Split = true;
    return done;
  }

  const StepInfo info;
  std::atomic<int> state;
};

// The running step's node, or null outside any step.
std::shared_ptr<stepNode> CurrentNode(const Context& ctx) {
  if (auto* s = ctx.Value<std::shared_ptr<stepNode>>(kStackKey)) return *s;
  return nullptr;
}

Context WithStep(const Context& ctx, std::shared_ptr<stepNode> node) {
  return ctx.WithValue(std::string(kStackKey), std::move(node));
}

// The failure's text and a stack text naming where it was thrown.
std::pair<std::string, std::string> DescribeCurrentException(std::string_view where) {
  // First, before anything here throws and reuses a record.
  std::vector<void*> frames = ThrownFrames();
  std::string value;
  std::string type = "unknown";
  // Type name of the exception being handled, or "unknown"; this must run inside a catch block, as
  // does the rethrow below.
  if (auto* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
  try {
    // Rethrows the current exception so the handlers below can read its message. Anything other
    // than std::exception or a string falls back to the type name.
    throw;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (const std::string& s) {
    value = s;
  } catch (const char* s) {
    value = s;
  } catch (...) {
    value = type;
  }
  std::string stack = fmt::format("failure of type {} in {}\n", type, where);
  if (!frames.empty()) {
    stack += "thrown at:\n";
  } else {
    stack += "caught at (where it was thrown is not known):\n";
    // With no recorded throw frames, the current frames are used and labelled as the catch site.
    frames = CurrentFrames(0);
  }
  // The symbolizer gets only what remains of kMaxStackText, and the resize caps a header that
  // alone exceeds it.
  if (stack.size() < kMaxStackText) stack += SymbolizeFrames(frames, kMaxStackText - stack.size());
  if (stack.size() > kMaxStackText) stack.resize(kMaxStackText);
  return {value, stack};
}

}  // namespace

void SetDefaultCrashHandler(CrashHandler handler) {
  std::lock_guard lock(g_default_mu);
  DefaultHandlerSlot() = std::move(handler);
}

CrashHandler DefaultCrashHandler() {
  std::lock_guard lock(g_default_mu);
  return DefaultHandlerSlot();
}

bool DoRecover(const CrashHandler& handler, const std::function<void()>& body,
               const std::string& where) {
  // With no handler, exceptions leave body uncaught and reach the caller.
  if (!handler) {
    body();
    return true;
  }
  try {
    body();
    return true;
  } catch (...) {
    // where is read here, after body ran, so any change body made to it shows in the report.
    auto [value, stack] = DescribeCurrentException(where);
    handler(value, stack);
    return false;
  }
}

Context NewContext(const Context& ctx) {
  // An existing scalar is reused so a nested flow adds to the same total as its parent.
  if (ctx.Value<std::shared_ptr<flowScalar>>(kScalarKey)) return ctx;
  return ctx.WithValue(std::string(kScalarKey), std::make_shared<flowScalar>());
}

std::shared_ptr<const StepInfo> CurrentStep(const Context& ctx) {
  // Aliasing shared_ptr: it points at the node's info while keeping the whole node alive.
  if (auto node = CurrentNode(ctx)) return std::shared_ptr<const StepInfo>(node, &node->info);
  // Outside any step this is a default StepInfo.
  return std::make_shared<const StepInfo>();
}

Context Flow::Init(const Context& ctx, base::CancelFunc cancel, std::shared_ptr<Watcher> watcher) {
  Context fctx = NewContext(ctx);
  if (auto step = CurrentNode(ctx)) {
    // This flow's frame reads its parent from a copy of the step's information.
    StepInfo parent = step->info;
    // The step already ended and counted its share, so this flow's steps get shares of 0.
    if (!step->TakeOver()) parent.Progress = 0;
    // Split keeps this flow's frame from counting the share, while its steps add it piecewise.
    parent.Split = true;
    fctx = WithStep(fctx, std::make_shared<stepNode>(std::move(parent), stepNode::kTaken));
  }
  scalar_ = *fctx.Value<std::shared_ptr<flowScalar>>(kScalarKey);
  cancel_ = std::move(cancel);
  watcher_ = std::move(watcher);
  CrashHandle = DefaultCrashHandler();
  return fctx;
}

bool Flow::guarded(const std::string& where, const std::function<void()>& body) {
  return DoRecover(CrashHandle, body, where);
}

bool Flow::canceledOrTimeout(const Context& ctx) const {
  if (isCancel_.load()) {
    log::C(ctx).Debugf("flow detect canceled");
    return true;
  }
  if (auto deadline = ctx.Deadline(); deadline && base::Now() > *deadline) {
    log::C(ctx).Debugf("flow detect timeout");
    return true;
  }
  return false;
}

void Flow::reportBegin(const Context& ctx, const StepInfo& info) {
  log::C(ctx).Debugf("{} {} begin", info.Depth, info.Desc);
  // In manual progress mode the watcher hears only from IncreaseProgress.
  if (watcher_ && !manualCalcProgress_.load()) {
    float total;
    {
      std::lock_guard lock(scalar_->mu);
      total = scalar_->Progress;
    }
    watcher_->FlowForward(ctx, false, total, info);
  }
}

void Flow::reportDone(const Context& ctx, const StepInfo& info) {
  if (manualCalcProgress_.load()) {
    log::C(ctx).Debugf("{} {} done", info.Depth, info.Desc);
    return;
  }
  float total;
  {
    std::lock_guard lock(scalar_->mu);
    // Split entries add nothing here, because their inner steps already did.
    if (!info.Split) scalar_->Progress += info.Progress;
    total = scalar_->Progress;
  }
  log::C(ctx).Debugf("{} {} done ({:.2f}%)", info.Depth, info.Desc, 100.0 * total);
  // Done is flagged only for the outermost frame, whose depth is "/".
  if (watcher_) watcher_->FlowForward(ctx, info.Depth == "/", total, info);
}

void Flow::frame(const Context& ctx, std::string_view kind, std::string_view desc,
                 std::size_t count,
                 const std::function<void(const StepInfo&, std::string&)>& body) {
  // `where` names the running step, so a crash report says which step failed.
  std::string where = fmt::format("{} {}", kind, desc);
  // where is captured by reference, so DoRecover reports the last value body wrote.
  DoRecover(CrashHandle, [&] {
    const StepInfo parent = *CurrentStep(ctx);
    // The frame's depth is the parent's plus "/", and it carries the parent's share and Split
    // flag.
    StepInfo frame{fmt::format("({} 1~{} steps) {}", kind, count, desc), parent.Depth + "/",
                   parent.Progress, parent.Split};
    reportBegin(ctx, frame);
    body(parent, where);
    reportDone(ctx, frame);
  }, where);
}

void Flow::Waterfall(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps) {
  frame(ctx, "Waterfall", desc, steps.size(), [&](const StepInfo& parent, std::string& where) {
    if (canceledOrTimeout(ctx)) return;
    // Each step gets an equal part, so a share of 1 over 4 steps is 0.25 each. With no steps,
    // nothing is added.
    float share = steps.empty() ? 0 : parent.Progress / static_cast<float>(steps.size());
    for (std::size_t i = 0; i < steps.size(); i++) {
      if (canceledOrTimeout(ctx)) break;
      // A fresh StepInfo per step: a flow the step leaves running keeps its own.
      auto step = std::make_shared<stepNode>(
          StepInfo{steps[i]->Descx(), fmt::format("{}{}.", parent.Depth, i + 1), share, false});
      // where is updated right after this, before Exec, so a crash names this step.
      reportBegin(ctx, step->info);
      where = fmt::format("step {} {} of Waterfall {}", step->info.Depth, step->info.Desc, desc);
      steps[i]->Exec(WithStep(ctx, step), *this);
      // End reports Split when a flow nested in the step took its share.
      reportDone(ctx, step->End());
    }
  });
}

void Flow::Parallel(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps) {
  frame(ctx, "Parallel", desc, steps.size(),
        [&](const StepInfo& parent, std::string&) { runParallel(ctx, parent, steps); });
}

void Flow::runParallel(const Context& ctx, const StepInfo& parent, std::vector<StepperPtr>& steps) {
  if (canceledOrTimeout(ctx)) return;
  float share = steps.empty() ? 0 : parent.Progress / static_cast<float>(steps.size());
  base::WaitGroup wg;
  for (std::size_t i = 0; i < steps.size(); i++) {
    // Launch no more steps; the launched ones still hold this flow, so wait for them.
    if (canceledOrTimeout(ctx)) break;
    // Counted before the launch so Wait cannot return ahead of a step that has not started.
    wg.Add();
    StepperPtr step = steps[i];
    std::string depth = fmt::format("{}{}.", parent.Depth, i + 1);
    // ctx, step, depth and share are copied because the loop variables change. wg by reference
    // stays valid because Wait runs before return.
    auto run = [this, ctx, step, depth, share, &wg] {
      // guarded passes the step's exception to CrashHandle, letting wg.Done still run.
      guarded(fmt::format("step {} {} of a parallel group", depth, step->Descx()), [&] {
        if (canceledOrTimeout(ctx)) return;
        auto node = std::make_shared<stepNode>(StepInfo{step->Descx(), depth, share, false});
        reportBegin(ctx, node->info);
        step->Exec(WithStep(ctx, node), *this);
        reportDone(ctx, node->End());
      });
      wg.Done();
    };
    // With the task pool full, the step runs here: waiting for a thread
    // that the group's own waiting may be holding could never end.
    if (!base::TryGo(run)) run();
  }
  wg.Wait();
}

class subParallel : public Stepper {
 public:
  subParallel(std::string desc, std::vector<StepperPtr> steps)
      : steps_(std::move(steps)), descx_(std::move(desc)) {}
  std::string Descx() const override { return descx_; }
  // The group's steps take over the share of the step running it.
  void Exec(const Context& ctx, Flow& flow) override {
    // The group has no frame of its own and divides the running step's share among its steps.
    StepInfo parent = *CurrentStep(ctx);
    // Taking over makes the outer step's End set Split, so the share is not added twice.
    if (auto step = CurrentNode(ctx)) step->TakeOver();
    parent.Split = true;
    flow.runParallel(ctx, parent, steps_);
  }

 private:
  std::vector<StepperPtr> steps_;
  std::string descx_;
};

StepperPtr SubParallel(std::string desc, std::vector<StepperPtr> steps) {
  return std::make_shared<subParallel>(std::move(desc), std::move(steps));
}

void Flow::MarkError(const std::string& name, base::Error err, std::source_location loc) {
  std::unique_lock lock(errorLock_);
  if (!errors_) {
    errors_.emplace();
    // Starts at -1 so the first error recorded gets order 0.
    errorOrder_ = -1;
  }
  // Each mark takes the next order. A name marked again is replaced and gets the latest order and
  // the new line.
  errorOrder_++;
  (*errors_)[name] = errorInfo{errorOrder_, std::move(err),
                               fmt::format("{}:{}", loc.file_name(), loc.line())};
}

void Flow::UnmarkError(const std::string& name) {
  std::unique_lock lock(errorLock_);
  if (errors_) errors_->erase(name);
}

std::optional<ErrorMap> Flow::Error(const std::vector<std::string>& names) const {
  std::shared_lock lock(errorLock_);
  if (!errors_ || errors_->empty()) return std::nullopt;
  // With no names every error is returned; otherwise only the named ones present, or nullopt when
  // none are.
  if (names.empty()) return *errors_;
  ErrorMap found;
  for (const auto& n : names) {
    if (auto it = errors_->find(n); it != errors_->end()) found.insert(*it);
  }
  if (found.empty()) return std::nullopt;
  return found;
}

bool Flow::HasError() const {
  std::shared_lock lock(errorLock_);
  return errors_ && !errors_->empty();
}

bool Flow::HasError(const std::vector<std::string>& names) const {
  std::shared_lock lock(errorLock_);
  if (!errors_ || errors_->empty()) return false;
  if (names.empty()) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return errors_->count(n) != 0; });
}

namespace {
// Copies into a vector sorted by Order, the sequence in which MarkError recorded them.
std::vector<std::pair<std::string, errorInfo>> InOrder(const ErrorMap& errors) {
  std::vector<std::pair<std::string, errorInfo>> list(errors.begin(), errors.end());
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
  return list;
}
}  // namespace

base::Error Flow::FirstError() const {
  std::shared_lock lock(errorLock_);
  if (!errors_ || errors_->empty()) return base::Error();
  const errorInfo* first = nullptr;
  for (const auto& [name, info] : *errors_) {
    // Linear scan for the smallest Order, the earliest error still marked.
    if (!first || info.Order < first->Order) first = &info;
  }
  return first->Err;
}

std::string Flow::ErrorString() const {
  std::shared_lock lock(errorLock_);
  if (!errors_ || errors_->empty()) return "";
  std::string out = fmt::format("flow has {} errors\n", errors_->size());
  for (const auto& [name, info] : InOrder(*errors_)) {
    out += fmt::format("---errors[{}]:{} [{}]\n", name, info.Err, info.Line);
  }
  return out;
}

void Flow::PrintErrors(const Context& ctx) const {
  std::shared_lock lock(errorLock_);
  if (!errors_ || errors_->empty()) return;
  log::C(ctx).Errorf("flow has {} errors", errors_->size());
  for (const auto& [name, info] : InOrder(*errors_)) {
    log::C(ctx).Errorf("---errors[{}]:{} [{}]", name, info.Err, info.Line);
  }
}

void Flow::Cancel(const Context& ctx) {
  // Set before cancel_ runs, so canceledOrTimeout sees it even when no cancel function was given.
  isCancel_.store(true);
  if (cancel_) cancel_();
  log::C(ctx).Debugf("flow canceled");
}

void Flow::IncreaseProgress(const Context& ctx, float delta) {
  // Acts only in manual mode with a watcher to tell; otherwise the call adds nothing.
  if (!watcher_ || !manualCalcProgress_.load()) return;
  float total;
  {
    std::lock_guard lock(scalar_->mu);
    scalar_->Progress += delta;
    total = scalar_->Progress;
  }
  // The finish flag is set once the total reaches 1.
  watcher_->FlowForward(ctx, total >= 1, total, *CurrentStep(ctx));
}

}  // namespace velmor::flow
