// WorkQueue: a fixed set of threads that run submitted jobs in order of
// arrival.
//
// The server hands it whatever handling of received messages has to wait
// (a forward waits a bounded time for room in a slow subscriber's queue)
// and the end of each stream, so the work a hostile crowd of streams
// causes runs on a bounded number of threads instead of one per stream.
// While all threads are busy, jobs wait their turn. The queue itself has
// no bound: its owner keeps at most one job per open stream in it.
//
// Thread-safety: all members may be called from any thread; Stop must not
// be called from one of the queue's own jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::pubsub {

class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads);
  // Stops the queue (see Stop).
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Starts the threads (once; not again after Stop).
  void Start();
  // Queues `job`; false (the job is not taken) before Start and after Stop.
  bool Submit(std::function<void()> job);
  // Lets the threads run every queued job, then ends them and waits for
  // them. Idempotent.
  void Stop();

 private:
  void Work();

  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;        // written by Start and Stop only
  std::mutex stopMu_;                       // serialises Start and Stop
};

}  // namespace velmor::pubsub
