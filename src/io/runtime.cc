#include "io/runtime.h"

#include <exception>

#include "log/log.h"

namespace velmor::io {

RuntimePtr Runtime::Start(RuntimeOptions options) {
  RuntimePtr rt(new Runtime(std::move(options)));
  std::lock_guard lock(rt->mu_);
  rt->work_.emplace(rt->io_.get_executor());
  rt->running_ = true;
  for (int i = 0; i < rt->threads_count_; i++) {
    rt->threads_running_++;
    rt->threads_.emplace_back([raw = rt.get()] { raw->Run(); });
  }
  return rt;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), threads_count_(std::max(1, options_.threads)) {
  std::tie(stop_ctx_, stop_cancel_) = base::WithCancel(base::Context());
}

Runtime::~Runtime() { Stop(); }

void Runtime::Run() {
  while (true) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      log::With({{"error", std::string(e.what())}, {"runtime", options_.name}})
          .Errorf("I/O thread caught an error");
    }
  }
  std::lock_guard lock(mu_);
  threads_running_--;
  cv_.notify_all();
}

bool Runtime::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Runtime::Stop(std::chrono::milliseconds bound) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    work_.reset();
    threads = std::move(threads_);
  }
  stop_cancel_();
  {
    // Owners close their sockets once the stop context ends; the threads
    // then run dry. A stuck one is stopped outright.
    std::unique_lock lock(mu_);
    bool drained = cv_.wait_for(lock, bound, [&] { return threads_running_ == 0; });
    if (!drained) io_.stop();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace velmor::io
