/*
 * Starts a fixed set of threads that each run the shared io_context, and stops them in stages.
 * Start arms a work guard so io.run() does not return while the queue is empty, counts each thread
 * in IoState::running before launching it, and opens the Post gate. Run lowers that count and
 * wakes waiters when io.run() returns. Stop acts once: it closes the gate, drops the guard,
 * cancels the stop context and waits for the count to reach zero before stopping the io_context
 * outright.
 */
#include "io/runtime.h"

#include <exception>

#include "log/log.h"

namespace velmor::io {

RuntimePtr Runtime::Start(RuntimeOptions options) {
  RuntimePtr rt(new Runtime(std::move(options)));
  std::lock_guard lock(rt->mu_);
  rt->work_.emplace(rt->state_->io.get_executor());
  rt->running_ = true;
  for (int i = 0; i < rt->threads_count_; i++) {
    {
      std::lock_guard tlock(rt->state_->mu);
      // Counted before the thread exists, so a WaitDry that runs before the thread enters io.run()
      // still waits for it.
      rt->state_->running++;
    }
    rt->workers_.emplace_back(
        [state = rt->state_, name = rt->options_.name] { Run(state, name); });
  }
  return rt;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      threads_count_(std::max(1, options_.threads)),
      state_(std::make_shared<IoState>()) {
  std::tie(stop_ctx_, stop_cancel_) = base::WithCancel(base::Context());
}

Runtime::~Runtime() { Stop(); }

void Runtime::Run(const std::shared_ptr<IoState>& state, const std::string& name) {
  while (true) {
    try {
      state->io.run();
      // A normal return means the context ran dry or was stopped; an exception from a handler is
      // logged and the loop re-enters run.
      break;
    } catch (const std::exception& e) {
      log::With({{"error", std::string(e.what())}, {"runtime", name}})
          .Errorf("I/O thread caught an error");
    }
  }
  std::lock_guard lock(state->mu);
  state->running--;
  state->cv.notify_all();
}

bool Runtime::IoState::WaitDry(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, bound, [&] { return running == 0; });
}

bool Runtime::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Runtime::Stop(std::chrono::milliseconds bound) {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    work_.reset();
    workers = std::move(workers_);
  }
  stop_cancel_();
  // Owners close their sockets once the stop context ends; the threads
  // then run dry. Otherwise the io_context is stopped outright: each
  // thread leaves once its current handler returns.
  bool dry = state_->WaitDry(bound);
  if (!dry) {
    state_->io.stop();
    dry = state_->WaitDry(bound);
  }
  if (!dry) {
    log::With({{"runtime", options_.name}})
        .Errorf("I/O thread stuck in a handler, left behind");
  }
  for (auto& t : workers) {
    // A thread cannot join itself, and a thread still in a handler may never return; both are
    // detached and keep IoState alive through their own shared_ptr.
    if (dry && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
}

}  // namespace velmor::io
