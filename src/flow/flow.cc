#include "flow/flow.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/go.h"
#include "log/log.h"

namespace velmor::flow {

namespace {

constexpr std::string_view kScalarKey = "flow_scalar";
constexpr std::string_view kStackKey = "flow_stack";

std::mutex g_default_mu;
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

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? out : name;
  std::free(out);
  return s;
}

// The failure's text and a stack text naming where it was caught.
std::pair<std::string, std::string> DescribeCurrentException(std::string_view where) {
  std::string value;
  std::string type = "unknown";
  if (auto* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
  try {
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
  void* frames[48];
  int n = backtrace(frames, 48);
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && stack.size() < kMaxStackText; i++) {
      stack += symbols[i];
      stack += '\n';
    }
    std::free(symbols);
  }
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
  if (!handler) {
    body();
    return true;
  }
  try {
    body();
    return true;
  } catch (...) {
    auto [value, stack] = DescribeCurrentException(where);
    handler(value, stack);
    return false;
  }
}

Context NewContext(const Context& ctx) {
  if (ctx.Value<std::shared_ptr<flowScalar>>(kScalarKey)) return ctx;
  return ctx.WithValue(std::string(kScalarKey), std::make_shared<flowScalar>());
}

std::shared_ptr<StepInfo> CurrentStep(const Context& ctx) {
  if (auto* s = ctx.Value<std::shared_ptr<StepInfo>>(kStackKey)) return *s;
  return std::make_shared<StepInfo>();
}

Context Flow::Init(const Context& ctx, base::CancelFunc cancel, std::shared_ptr<Watcher> watcher) {
  if (auto* s = ctx.Value<std::shared_ptr<StepInfo>>(kStackKey)) (*s)->Split = true;
  Context fctx = NewContext(ctx);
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
    if (!info.Split) scalar_->Progress += info.Progress;
    total = scalar_->Progress;
  }
  log::C(ctx).Debugf("{} {} done ({:.2f}%)", info.Depth, info.Desc, 100.0 * total);
  if (watcher_) watcher_->FlowForward(ctx, info.Depth == "/", total, info);
}

void Flow::frame(const Context& ctx, std::string_view kind, std::string_view desc,
                 std::size_t count,
                 const std::function<void(const std::shared_ptr<StepInfo>&, std::string&)>& body) {
  // `where` names the running step, so a crash report says which step failed.
  std::string where = fmt::format("{} {}", kind, desc);
  DoRecover(CrashHandle, [&] {
    auto parent = CurrentStep(ctx);
    StepInfo frame{fmt::format("({} 1~{} steps) {}", kind, count, desc), parent->Depth + "/",
                   parent->Progress, parent->Split};
    reportBegin(ctx, frame);
    body(parent, where);
    reportDone(ctx, frame);
  }, where);
}

void Flow::Waterfall(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps) {
  frame(ctx, "Waterfall", desc, steps.size(), [&](const std::shared_ptr<StepInfo>& parent,
                                                  std::string& where) {
    if (canceledOrTimeout(ctx)) return;
    auto s = std::make_shared<StepInfo>();
    if (!steps.empty()) s->Progress = parent->Progress / static_cast<float>(steps.size());
    Context step_ctx = ctx.WithValue(std::string(kStackKey), s);
    for (std::size_t i = 0; i < steps.size(); i++) {
      if (canceledOrTimeout(ctx)) break;
      s->Split = false;
      s->Depth = fmt::format("{}{}.", parent->Depth, i + 1);
      s->Desc = steps[i]->Descx();
      reportBegin(ctx, *s);
      where = fmt::format("step {} {} of Waterfall {}", s->Depth, s->Desc, desc);
      steps[i]->Exec(step_ctx, *this);
      reportDone(ctx, *s);
    }
  });
}

void Flow::Parallel(const Context& ctx, std::string_view desc, std::vector<StepperPtr> steps) {
  frame(ctx, "Parallel", desc, steps.size(),
        [&](const std::shared_ptr<StepInfo>& parent, std::string&) {
          runParallel(ctx, parent, steps);
        });
}

void Flow::runParallel(const Context& ctx, const std::shared_ptr<StepInfo>& parent,
                       std::vector<StepperPtr>& steps) {
  if (canceledOrTimeout(ctx)) return;
  float share = steps.empty() ? 0 : parent->Progress / static_cast<float>(steps.size());
  base::WaitGroup wg;
  for (std::size_t i = 0; i < steps.size(); i++) {
    // Launch no more steps; the launched ones still hold this flow, so wait for them.
    if (canceledOrTimeout(ctx)) break;
    wg.Add();
    StepperPtr step = steps[i];
    std::string depth = fmt::format("{}{}.", parent->Depth, i + 1);
    base::Go([this, ctx, step, depth, share, &wg] {
      guarded(fmt::format("step {} {} of a parallel group", depth, step->Descx()), [&] {
        if (canceledOrTimeout(ctx)) return;
        auto info = std::make_shared<StepInfo>(StepInfo{step->Descx(), depth, share, false});
        reportBegin(ctx, *info);
        step->Exec(ctx.WithValue(std::string(kStackKey), info), *this);
        reportDone(ctx, *info);
      });
      wg.Done();
    });
  }
  wg.Wait();
}

class subParallel : public Stepper {
 public:
  subParallel(std::string desc, std::vector<StepperPtr> steps)
      : steps_(std::move(steps)), descx_(std::move(desc)) {}
  std::string Descx() const override { return descx_; }
  void Exec(const Context& ctx, Flow& flow) override {
    auto info = CurrentStep(ctx);
    info->Split = true;
    flow.runParallel(ctx, info, steps_);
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
    errorOrder_ = -1;
  }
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
  if (names.empty()) return *errors_;
  ErrorMap found;
  for (const auto& n : names) {
    if (auto it = errors_->find(n); it != errors_->end()) found.insert(*it);
  }
  if (found.empty()) return std::nullopt;
  return found;
}

namespace {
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
  isCancel_.store(true);
  if (cancel_) cancel_();
  log::C(ctx).Debugf("flow canceled");
}

void Flow::IncreaseProgress(const Context& ctx, float delta) {
  if (!watcher_ || !manualCalcProgress_.load()) return;
  float total;
  {
    std::lock_guard lock(scalar_->mu);
    scalar_->Progress += delta;
    total = scalar_->Progress;
  }
  watcher_->FlowForward(ctx, total >= 1, total, *CurrentStep(ctx));
}

}  // namespace velmor::flow
