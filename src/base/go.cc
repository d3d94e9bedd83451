#include "base/go.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

namespace velmor::base {

namespace {

constexpr auto kIdleExit = std::chrono::seconds(30);

class Pool {
 public:
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    threads_++;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
  }

  void SetEscapeHandler(std::function<void(std::exception_ptr)> h) {
    std::lock_guard lock(mu_);
    escape_ = std::move(h);
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lock, kIdleExit, [&] { return !queue_.empty(); });
        idle_--;
        if (!got) {
          threads_--;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Run(task);
      task = nullptr;  // release captures before going idle
      lock.lock();
    }
  }

  void Run(const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      std::function<void(std::exception_ptr)> h;
      {
        std::lock_guard lock(mu_);
        h = escape_;
      }
      if (h) {
        h(std::current_exception());
      } else {
        std::fputs("task ended by an exception\n", stderr);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  std::size_t threads_ = 0;                  // guarded by mu_
  std::function<void(std::exception_ptr)> escape_;  // guarded by mu_
};

// Never destroyed: detached workers may outlive static destruction.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Go(std::function<void()> task) { ThePool().Submit(std::move(task)); }

void SetTaskEscapeHandler(std::function<void(std::exception_ptr)> handler) {
  ThePool().SetEscapeHandler(std::move(handler));
}

std::size_t PoolThreads() { return ThePool().Threads(); }

}  // namespace velmor::base
