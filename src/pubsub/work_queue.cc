/*
 * Runs submitted jobs on a fixed pool of threads. Submit appends to a deque under mu_ and wakes
 * one worker. Each worker pops from the front and runs the job without the lock. Stop clears
 * running_, wakes every worker and joins them once the deque is empty.
 */
#include "pubsub/work_queue.h"

#include <utility>

namespace velmor::pubsub {

// A request for zero threads still gets one, so queued jobs always have a runner.
WorkQueue::WorkQueue(std::size_t threads) : size_(threads == 0 ? 1 : threads) {}

WorkQueue::~WorkQueue() {
  Stop();
}

void WorkQueue::Start() {
  // stopMu_ is held while threads are created, so Stop cannot join and clear threads_ while Start
  // is still adding to it.
  std::lock_guard starting(stopMu_);
  {
    std::lock_guard lock(mu_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  for (std::size_t i = 0; i < size_; i++) threads_.emplace_back([this] { Work(); });
}

bool WorkQueue::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkQueue::Stop() {
  std::lock_guard stopping(stopMu_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running_ = false;
  }
  cv_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkQueue::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !jobs_.empty() || !running_; });
    if (jobs_.empty()) return;  // stopped and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace velmor::pubsub
