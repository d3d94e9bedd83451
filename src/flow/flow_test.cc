/*
 * Tests the flow engine through what it writes to the logger and through fields of small
 * Flow-derived types that record which steps ran. The fixture swaps the logger's output for a sink
 * that keeps every message, so a test can compare the exact begin/done lines, with their depth
 * numbers and progress percentages. The tests cover step order, error marking, cancel and passed
 * deadlines, crash handling with the stack of the throw, parallel runs, watchers, and flows
 * started from a step on another thread. Progress across flows is checked through the root's
 * "flow_scalar" accumulator.
 */
#include "flow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "log/log.h"

namespace velmor::flow {

// Outside the anonymous namespace, so that the executable exports its symbol
// and the crash report can name it.
[[gnu::noinline]] void FlowTestThrowsFromHere(int code) {
  // The message carries the argument, so the crash test can match the handler's value text exactly
  // ("named function failed with 7").
  throw std::runtime_error(fmt::format("named function failed with {}", code));
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the messages the logger writes while a test runs.
class FlowTest : public ::testing::Test {
 protected:
  // The sink records under mu_ because Parallel and SubParallel steps log from several threads at
  // once. It reports the whole line as written and no error.
  void SetUp() override {
    log::SetOutput({[this](const log::Entry& e, std::string_view line) {
      std::lock_guard lock(mu_);
      messages_.push_back(e.Message);
      lines_.emplace_back(line);
      return std::pair<std::size_t, base::Error>(line.size(), base::Error());
    }});
  }
  // An empty sink replaces the one capturing this fixture, so no logging after the test calls into
  // a destroyed object.
  void TearDown() override { log::SetOutput({}); }

  // Copies under the lock, so a caller can iterate while background steps may still be logging.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Matches whole messages only, not substrings.
  bool Logged(std::string_view text) {
    for (auto& m : Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> lines_;
};

// A flow type the way operations write them: fields plus step methods.
struct recordFlow : Flow {
  // Guarded by mu: steps of Parallel and SubParallel call note concurrently.
  std::vector<std::string> ran;
  std::mutex mu;
  void note(const std::string& s) {
    std::lock_guard lock(mu);
    ran.push_back(s);
  }
  void A(const Context&) { note("A"); }
  void B(const Context&) { note("B"); }
  void C(const Context&) { note("C"); }
  void D(const Context&) { note("D"); }
  // Marks under "Fails" and returns normally; a Waterfall goes on to its next step.
  void Fails(const Context&) {
    note("Fails");
    MarkError("Fails", base::Error("bad"));
  }
  // Tests through the copying Error(); the next step does the same through HasError(). After Fails
  // has run, both must return without noting.
  void SkipsAfterError(const Context&) {
    if (Error()) return;
    note("SkipsAfterError");
  }
  void SkipsAfterHasError(const Context&) {
    if (HasError()) return;
    note("SkipsAfterHasError");
  }
  // Cancelling from inside a step does not interrupt that step: it still notes and ends, and only
  // the steps after it are skipped.
  void CancelsSelf(const Context& ctx) {
    note("CancelsSelf");
    Cancel(ctx);
  }
  void Throws(const Context&) {
    note("Throws");
    throw std::runtime_error("step exploded");
  }
  // The throw happens in a separate non-inlined function, so the innermost frame of the recorded
  // stack is that function rather than this step.
  void ThrowsDeeper(const Context&) {
    note("ThrowsDeeper");
    FlowTestThrowsFromHere(7);
  }
  // A flow made from this step's context splits this step's progress share, and its messages carry
  // this step's depth as a prefix.
  void Nested(const Context& ctx) {
    auto [inner, ictx] = New<recordFlow>(ctx);
    inner->Waterfall(ictx, "inner", {FLOW_STEP(inner, A), FLOW_STEP(inner, B)});
  }
};

// Four steps each get a quarter of the root's share, so the running total goes 25%, 50%, 75%,
// 100%; the root frame is numbered "/".
TEST_F(FlowTest, WaterfallLogsDepthsAndProgress) {
  auto [f, ctx] = New<recordFlow>(log::NewContext(Context()));
  f->Waterfall(ctx, "four", {FLOW_STEP(f, A), FLOW_STEP(f, B), FLOW_STEP(f, C), FLOW_STEP(f, D)});
  EXPECT_THAT(f->ran, ElementsAre("A", "B", "C", "D"));
  EXPECT_THAT(Messages(),
              ElementsAre("/ (Waterfall 1~4 steps) four begin", "1. A begin", "1. A done (25.00%)",
                          "2. B begin", "2. B done (50.00%)", "3. C begin", "3. C done (75.00%)",
                          "4. D begin", "4. D done (100.00%)",
                          "/ (Waterfall 1~4 steps) four done (100.00%)"));
}

// Outer steps get 50% each. Nested takes over its 50% and splits it 25% per inner step: A reaches
// 75%, B 100%. Nested's own done line then adds nothing and stays at 100%.
TEST_F(FlowTest, NestedFlowTakesOverTheEnclosingStepsShare) {
  auto [f, ctx] = New<recordFlow>(log::NewContext(Context()));
  f->Waterfall(ctx, "outer", {FLOW_STEP(f, A), FLOW_STEP(f, Nested)});
  EXPECT_THAT(Messages(),
              ElementsAre("/ (Waterfall 1~2 steps) outer begin", "1. A begin", "1. A done (50.00%)",
                          "2. Nested begin", "2./ (Waterfall 1~2 steps) inner begin",
                          "2.1. A begin", "2.1. A done (75.00%)", "2.2. B begin",
                          "2.2. B done (100.00%)", "2./ (Waterfall 1~2 steps) inner done (100.00%)",
                          "2. Nested done (100.00%)", "/ (Waterfall 1~2 steps) outer done (100.00%)"));
}

// With no steps nothing is added to the accumulator, so the frame's done line shows 0.00%.
TEST_F(FlowTest, EmptyWaterfallLogsOnlyItsFrame) {
  auto [f, ctx] = New<recordFlow>(Context());
  f->Waterfall(ctx, "none", {});
  EXPECT_THAT(Messages(), ElementsAre("/ (Waterfall 1~0 steps) none begin",
                                      "/ (Waterfall 1~0 steps) none done (0.00%)"));
}

// Fails marks its error, the two guarded steps see it and return early, and B still runs. The
// marked error stays readable after the Waterfall.
TEST_F(FlowTest, MarkedErrorDoesNotStopTheWaterfall) {
  auto [f, ctx] = New<recordFlow>(Context());
  f->Waterfall(ctx, "errs",
               {FLOW_STEP(f, Fails), FLOW_STEP(f, SkipsAfterError),
                FLOW_STEP(f, SkipsAfterHasError), FLOW_STEP(f, B)});
  EXPECT_THAT(f->ran, ElementsAre("Fails", "B"));
  EXPECT_EQ(f->FirstError().Text(), "bad");
}

// A plain Flow is usable after Init alone. Each line number is taken on the same line as its
// MarkError, because source_location records the caller's line and ErrorString prints it as
// "file:line".
TEST_F(FlowTest, ErrorMarkingOrderAndTexts) {
  Flow f;
  f.Init(Context());
  EXPECT_FALSE(f.Error());
  EXPECT_EQ(f.ErrorString(), "");
  f.MarkError("a", base::Error("e1")); int line_a = __LINE__;
  f.MarkError("b", base::Error("e2")); int line_b = __LINE__;
  EXPECT_EQ(f.FirstError().Text(), "e1");
  EXPECT_EQ(f.ErrorString(),
            fmt::format("flow has 2 errors\n---errors[a]:e1 [src/flow/flow_test.cc:{}]\n"
                        "---errors[b]:e2 [src/flow/flow_test.cc:{}]\n",
                        line_a, line_b));
  // With names, only marked ones count: {"x"} gives nullopt, and {"x","b"} gives a map holding
  // just "b".
  EXPECT_FALSE(f.Error({"x"}));
  ASSERT_TRUE(f.Error({"x", "b"}));
  EXPECT_EQ(f.Error({"x", "b"})->size(), 1u);

  EXPECT_TRUE(f.HasError());
  // An empty name list means the same as no names.
  EXPECT_TRUE(f.HasError({}));
  EXPECT_TRUE(f.HasError({"x", "b"}));
  EXPECT_FALSE(f.HasError({"x"}));

  // Re-marking "a" takes the next order, after "b", so "b" becomes the first error and is listed
  // first.
  f.MarkError("a", base::Error("e3"));  // replaces and becomes the newest
  EXPECT_EQ(f.FirstError().Text(), "e2");
  EXPECT_THAT(f.ErrorString(), HasSubstr("---errors[b]:e2"));
  EXPECT_LT(f.ErrorString().find("errors[b]"), f.ErrorString().find("errors[a]:e3"));
  f.UnmarkError("b");
  EXPECT_EQ(f.FirstError().Text(), "e3");

  // Only "a" is left here, so the count line reads "flow has 1 errors".
  f.PrintErrors(log::NewContext(Context(), "42"));
  EXPECT_THAT(Messages(), ::testing::Contains("flow has 1 errors"));

  f.UnmarkError("a");
  EXPECT_FALSE(f.HasError());
  EXPECT_FALSE(f.HasError({"a"}));
  EXPECT_FALSE(f.Error());
}

// Before any MarkError every form of HasError answers false, with or without names.
TEST_F(FlowTest, HasErrorBeforeAnyMarking) {
  Flow f;
  f.Init(Context());
  EXPECT_FALSE(f.HasError());
  EXPECT_FALSE(f.HasError({}));
  EXPECT_FALSE(f.HasError({"a"}));
}

// Four steps of 25% each. Only A and CancelsSelf run, so the frame still logs its done line, at
// 50%, and both cancel messages appear.
TEST_F(FlowTest, CancelSkipsLaterStepsButEndsTheFrame) {
  auto [f, ctx] = New<recordFlow>(Context());
  f->Waterfall(ctx, "c",
               {FLOW_STEP(f, A), FLOW_STEP(f, CancelsSelf), FLOW_STEP(f, C), FLOW_STEP(f, D)});
  EXPECT_THAT(f->ran, ElementsAre("A", "CancelsSelf"));
  EXPECT_TRUE(Logged("flow detect canceled"));
  EXPECT_TRUE(Logged("flow canceled"));
  EXPECT_EQ(Messages().back(), "/ (Waterfall 1~4 steps) c done (50.00%)");
}

// The deadline lies one second in the past. Both Waterfall and Parallel find it before their first
// step, so A never runs.
TEST_F(FlowTest, PassedDeadlineRunsNoStep) {
  auto [dctx, cancel] = base::WithDeadline(Context(), base::Now() - std::chrono::seconds(1));
  auto [f, ctx] = New<recordFlow>(dctx);
  f->Waterfall(ctx, "late", {FLOW_STEP(f, A)});
  f->Parallel(ctx, "late", {FLOW_STEP(f, A)});
  EXPECT_TRUE(f->ran.empty());
  EXPECT_TRUE(Logged("flow detect timeout"));
}

// Both modes are run. In Parallel the sibling still finishes. In Waterfall, C is skipped and no
// 100% done line for the frame is logged. The handler locks because parallel steps may call it
// concurrently.
TEST_F(FlowTest, ThrowingStepGoesToTheCrashHandlerAndEndsTheFlowQuietly) {
  for (bool parallel : {false, true}) {
    std::vector<std::pair<std::string, std::string>> crashes;
    std::mutex mu;
    auto [f, ctx] = New<recordFlow>(Context());
    f->CrashHandle = [&](const std::string& value, const std::string& stack) {
      std::lock_guard lock(mu);
      crashes.emplace_back(value, stack);
    };
    if (parallel) {
      f->Parallel(ctx, "p", {FLOW_STEP(f, Throws), FLOW_STEP(f, A)});
      EXPECT_EQ(f->ran.size(), 2u);  // the sibling still ran
    } else {
      f->Waterfall(ctx, "w", {FLOW_STEP(f, A), FLOW_STEP(f, Throws), FLOW_STEP(f, C)});
      EXPECT_THAT(f->ran, ElementsAre("A", "Throws"));
      EXPECT_FALSE(Logged("/ (Waterfall 1~3 steps) w done (100.00%)"));
    }
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].first, "step exploded");
    // The stack text stays within kMaxStackText and names the step; a crash marks no error on the
    // flow.
    EXPECT_LE(crashes[0].second.size(), kMaxStackText);
    EXPECT_THAT(crashes[0].second, HasSubstr("Throws"));
    EXPECT_FALSE(f->Error());  // nothing is marked for a crash
  }
}

// The stack opens with the exception's type and the step, then lists frames from the throw. The
// innermost, #0, is the demangled throwing function with an offset, and module-relative offsets
// follow.
TEST_F(FlowTest, CrashStackNamesTheFunctionThatThrew) {
  for (bool parallel : {false, true}) {
    std::vector<std::string> stacks;
    std::mutex mu;
    auto [f, ctx] = New<recordFlow>(Context());
    f->CrashHandle = [&](const std::string& value, const std::string& stack) {
      std::lock_guard lock(mu);
      EXPECT_EQ(value, "named function failed with 7");
      stacks.push_back(stack);
    };
    if (parallel) {
      f->Parallel(ctx, "p", {FLOW_STEP(f, A), FLOW_STEP(f, ThrowsDeeper)});
    } else {
      f->Waterfall(ctx, "w", {FLOW_STEP(f, ThrowsDeeper), FLOW_STEP(f, C)});
    }
    ASSERT_EQ(stacks.size(), 1u);
    const std::string& stack = stacks[0];
    EXPECT_LE(stack.size(), kMaxStackText);
    EXPECT_THAT(stack, ::testing::StartsWith("failure of type std::runtime_error in step "));
    EXPECT_THAT(stack, HasSubstr("ThrowsDeeper"));
    // The throwing function is the innermost frame, then its caller's.
    EXPECT_THAT(stack, HasSubstr("thrown at:\n#0 velmor::flow::FlowTestThrowsFromHere(int)+0x"));
    EXPECT_THAT(stack, HasSubstr("flow_test+0x"));
  }
}

// Each kept StepInfo still shows its own depth "1.", "2.", "3." and a 1/3 share after later steps
// ran, so none was overwritten. The flow context itself answers the root description: empty depth,
// Split true.
TEST_F(FlowTest, EachStepHasItsOwnUnchangingStepInfo) {
  struct infoFlow : Flow {
    std::vector<std::shared_ptr<const StepInfo>> seen;
    void Look(const Context& ctx) { seen.push_back(CurrentStep(ctx)); }
  };
  auto [f, ctx] = New<infoFlow>(Context());
  f->Waterfall(ctx, "w", {FLOW_STEP(f, Look), FLOW_STEP(f, Look), FLOW_STEP(f, Look)});
  ASSERT_EQ(f->seen.size(), 3u);
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(f->seen[i]->Depth, fmt::format("{}.", i + 1));
    EXPECT_EQ(f->seen[i]->Desc, "Look");
    EXPECT_FLOAT_EQ(f->seen[i]->Progress, 1.0f / 3);
    EXPECT_FALSE(f->seen[i]->Split);
  }
  EXPECT_EQ(CurrentStep(ctx)->Depth, "");  // the root description
  EXPECT_TRUE(CurrentStep(ctx)->Split);
}

// inside counts the Work calls running now, and most keeps its peak. On failure
// compare_exchange_weak reloads seen, so the loop ends once now is no longer above the stored peak
// or has been stored.
struct slowFlow : Flow {
  std::atomic<int> inside{0}, most{0};
  void Work(const Context&) {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps each call running long enough for all three to overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
  }
};

// A peak of 3 shows all three steps ran at the same time, not one after another.
TEST_F(FlowTest, ParallelRunsStepsSideBySideWithDepthNumbers) {
  auto [f, ctx] = New<slowFlow>(Context());
  f->Parallel(ctx, "par", {FLOW_STEP(f, Work), FLOW_STEP(f, Work), FLOW_STEP(f, Work)});
  EXPECT_EQ(f->most.load(), 3);
  EXPECT_TRUE(Logged("/ (Parallel 1~3 steps) par done (100.00%)"));
  EXPECT_TRUE(Logged("3. Work begin"));
}

// The SubParallel is step 2 of 2, so it holds 50%, and B and C get 25% each. Their finishing order
// is not fixed, so B's done line shows 75% or 100%.
TEST_F(FlowTest, SubParallelSplitsTheEnclosingStep) {
  auto [f, ctx] = New<recordFlow>(Context());
  f->Waterfall(ctx, "mixed",
               {FLOW_STEP(f, A), SubParallel("both", {FLOW_STEP(f, B), FLOW_STEP(f, C)})});
  EXPECT_EQ(f->ran.size(), 3u);
  EXPECT_TRUE(Logged("2.1. B done (75.00%)") || Logged("2.1. B done (100.00%)"));
  EXPECT_TRUE(Logged("2. both done (100.00%)"));
  EXPECT_TRUE(Logged("/ (Waterfall 1~2 steps) mixed done (100.00%)"));
}

struct recordingWatcher : Watcher {
  std::vector<std::pair<bool, float>> calls;
  void FlowForward(const Context&, bool done, float progress, const StepInfo&) override {
    calls.emplace_back(done, progress);
  }
};

TEST_F(FlowTest, WatcherSeesAutomaticThenManualProgress) {
  auto watcher = std::make_shared<recordingWatcher>();
  {
    auto [f, ctx] = New<recordFlow>(Context(), {}, watcher);
    f->Waterfall(ctx, "w", {FLOW_STEP(f, A), FLOW_STEP(f, B)});
    ASSERT_FALSE(watcher->calls.empty());
    EXPECT_EQ(watcher->calls.back(), std::make_pair(true, 1.0f));
  }
  watcher->calls.clear();
  auto [f, ctx] = New<recordFlow>(Context(), {}, watcher);
  f->SetManualCalcProgress(true);
  f->IncreaseProgress(ctx, 0.5f);
  f->IncreaseProgress(ctx, 0.5f);
  EXPECT_THAT(watcher->calls, ElementsAre(std::make_pair(false, 0.5f), std::make_pair(true, 1.0f)));
}

// A step that starts a flow on a background thread and returns while that
// flow still runs; the parent flow goes on with its next steps meanwhile.
// The new flow is made inside the step (newInStep) or on the background thread.
struct backgroundFlow : Flow {
  // Atomic: the two steps inside SubParallel may bump it at the same time.
  std::atomic<int> ran{0};
  void Step(const Context&) { ++ran; }
  void Nested(const Context& ctx) {
    ++ran;
    auto [in, ictx] = New<recordFlow>(ctx);
    in->Waterfall(ictx, "nested", {FLOW_STEP(in, A)});
  }
  bool newInStep = true;
  std::thread background;
  std::shared_ptr<recordFlow> inner;
  // With newInStep, New runs inside the step, so the background flow takes over this step's share.
  // Otherwise Init runs on the background thread, maybe after the step has ended and counted its
  // own share. The step returns at once in either case.
  void StartsBackground(const Context& ctx) {
    ++ran;
    auto run = [](std::shared_ptr<recordFlow> in, Context ictx) {
      in->Waterfall(ictx, "bg",
                    {FLOW_STEP(in, A), SubParallel("both", {FLOW_STEP(in, B), FLOW_STEP(in, C)}),
                     FLOW_STEP(in, Nested)});
    };
    if (newInStep) {
      auto [in, ictx] = New<recordFlow>(ctx);
      inner = in;
      background = std::thread(run, in, ictx);
    } else {
      inner = std::make_shared<recordFlow>();
      // ctx is captured by value, so the step's context lives on the background thread after the
      // step returns.
      background = std::thread([run, ctx, in = inner] { run(in, in->Init(ctx)); });
    }
  }
};

TEST_F(FlowTest, BackgroundFlowStartedInAStepRunsBesideItsParent) {
  // Alternating rounds exercise both ways of making the background flow under varying thread
  // timing.
  for (int round = 0; round < 40; round++) {
    Context root = NewContext(Context());
    auto [f, ctx] = New<backgroundFlow>(root);
    f->newInStep = round % 2 == 0;
    f->Waterfall(ctx, "parent",
                 {FLOW_STEP(f, Step), FLOW_STEP(f, StartsBackground), FLOW_STEP(f, Step),
                  SubParallel("pair", {FLOW_STEP(f, Step), FLOW_STEP(f, Nested)})});
    f->background.join();
    // Three Step calls, StartsBackground and Nested make 5. The background flow notes A, B and C,
    // while its Nested step's own flow notes into a separate object.
    EXPECT_EQ(f->ran.load(), 5);
    EXPECT_EQ(f->inner->ran.size(), 3u);  // A, B, C; its nested flow notes its own
    // Either the background flow took over the step's share or the step
    // counted it itself; never both.
    auto scalar = *root.Value<std::shared_ptr<flowScalar>>("flow_scalar");
    std::lock_guard lock(scalar->mu);
    // The total must be exactly 1.0 either way: the step's share is counted once, never by both
    // the step and the background flow.
    EXPECT_FLOAT_EQ(scalar->Progress, 1.0f) << "round " << round;
  }
}

// A step that leaves a flow to run after the parent flow has ended: made in
// the step (it takes the step's share over) or only later, on the other
// thread (the step has counted its share, the late flow's steps add nothing).
struct leavesBehindFlow : Flow {
  bool newInStep = true;
  // The background flow waits on this promise, so it runs only after the parent Waterfall has
  // returned, which fixes the order of the logged messages.
  std::promise<void> release;
  std::thread background;
  void Leaves(const Context& ctx) {
    auto run = [](std::shared_future<void> go, Context stepCtx, std::shared_ptr<recordFlow> in,
                  std::optional<Context> ictx) {
      go.wait();
      // Without a flow made in the step, Init runs here, after the step and its parent have ended.
      if (!ictx) ictx = in->Init(stepCtx);
      in->Waterfall(*ictx, "late", {FLOW_STEP(in, A), FLOW_STEP(in, B)});
    };
    std::shared_future<void> go = release.get_future().share();
    if (newInStep) {
      auto [in, ictx] = New<recordFlow>(ctx);
      background = std::thread(run, go, ctx, in, ictx);
    } else {
      background = std::thread(run, go, ctx, std::make_shared<recordFlow>(), std::nullopt);
    }
  }
  void Other(const Context&) {}
};

// Leaves' 50% goes to the flow made in it, so Leaves ends at 0.00% and the parent ends at 50%.
// Later the late flow's two steps add 25% each, reaching 75% and then 100%, under Leaves' depth
// "1.".
TEST_F(FlowTest, FlowMadeInAStepCarriesTheStepsShareAfterTheParentEnds) {
  auto [f, ctx] = New<leavesBehindFlow>(Context());
  f->Waterfall(ctx, "parent", {FLOW_STEP(f, Leaves), FLOW_STEP(f, Other)});
  f->release.set_value();
  f->background.join();
  EXPECT_THAT(Messages(),
              ElementsAre("/ (Waterfall 1~2 steps) parent begin", "1. Leaves begin",
                          "1. Leaves done (0.00%)", "2. Other begin", "2. Other done (50.00%)",
                          "/ (Waterfall 1~2 steps) parent done (50.00%)",
                          "1./ (Waterfall 1~2 steps) late begin", "1.1. A begin",
                          "1.1. A done (75.00%)", "1.2. B begin", "1.2. B done (100.00%)",
                          "1./ (Waterfall 1~2 steps) late done (100.00%)"));
}

// Leaves counts its own 50%, so the parent reaches 100%. The late flow's steps add nothing, and
// every line shows 100%.
TEST_F(FlowTest, FlowMadeAfterItsStepEndedAddsNoProgress) {
  auto [f, ctx] = New<leavesBehindFlow>(Context());
  f->newInStep = false;
  f->Waterfall(ctx, "parent", {FLOW_STEP(f, Leaves), FLOW_STEP(f, Other)});
  f->release.set_value();
  f->background.join();
  EXPECT_THAT(Messages(),
              ElementsAre("/ (Waterfall 1~2 steps) parent begin", "1. Leaves begin",
                          "1. Leaves done (50.00%)", "2. Other begin", "2. Other done (100.00%)",
                          "/ (Waterfall 1~2 steps) parent done (100.00%)",
                          "1./ (Waterfall 1~2 steps) late begin", "1.1. A begin",
                          "1.1. A done (100.00%)", "1.2. B begin", "1.2. B done (100.00%)",
                          "1./ (Waterfall 1~2 steps) late done (100.00%)"));
}

// NewContext has already added an accumulator to root, so both flows find that same one instead of
// each getting a fresh one.
TEST_F(FlowTest, FlowsUnderOneRootShareTheAccumulator) {
  Context root = NewContext(Context());
  auto [a, actx] = New<recordFlow>(root);
  auto [b, bctx] = New<recordFlow>(root);
  EXPECT_EQ(actx.Value<std::shared_ptr<flowScalar>>("flow_scalar")->get(),
            bctx.Value<std::shared_ptr<flowScalar>>("flow_scalar")->get());
}

}  // namespace
}  // namespace velmor::flow
