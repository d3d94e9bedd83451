// Runtime: the node's one Asio runtime. A fixed number of I/O threads run
// every socket of the node (web server, tracker, hole punching, transfer
// connections); blocking work goes to the task pool (base::Go), never here.
//
// Lifecycle: Start makes the threads. Stop closes the gate (Post refuses
// from then on), cancels StopContext() so that long-lived loops end, lets
// what is queued run, waits up to its bound for the threads to run dry
// (every owner closes its sockets when StopContext ends), then stops the
// io_context outright and joins the threads. A thread still stuck in a
// handler after a second bound is left behind (logged); it holds what it
// runs on, so nothing is freed under it. Owners of sockets hold the
// runtime by shared_ptr, so the io_context outlives every socket.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "base/context.h"

namespace velmor::io {

namespace asio = boost::asio;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

struct RuntimeOptions {
  int threads = 2;           // I/O threads (at least 1)
  std::string name = "io";   // names the threads in logs
};

class Runtime;
using RuntimePtr = std::shared_ptr<Runtime>;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // A runtime whose threads already run.
  static RuntimePtr Start(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Io() { return state_->io; }
  Executor GetExecutor() { return state_->io.get_executor(); }
  // A new strand: the one serial executor of one connection or listener.
  Strand MakeStrand() { return asio::make_strand(state_->io); }
  // Cancelled when Stop begins.
  const base::Context& StopContext() const { return stop_ctx_; }

  // Queues `fn` on `executor` while the runtime runs; false once Stop began
  // (the gate is closed and `fn` is dropped).
  template <typename Ex, typename Fn>
  bool Post(const Ex& executor, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    asio::post(executor, std::forward<Fn>(fn));
    return true;
  }
  bool Running() const;
  int Threads() const { return threads_count_; }

  // Stops as described above; safe to call more than once and from any
  // thread but an I/O thread of this runtime.
  void Stop(std::chrono::milliseconds bound = std::chrono::seconds(1));

 private:
  // What the I/O threads run on. Each thread holds a reference, so it
  // lives as long as a thread that Stop left behind.
  struct IoState {
    asio::io_context io;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu: threads inside io.run()
    // Waits up to `bound` for every thread to leave io.run().
    bool WaitDry(std::chrono::milliseconds bound);
  };

  explicit Runtime(RuntimeOptions options);
  static void Run(const std::shared_ptr<IoState>& state, const std::string& name);

  const RuntimeOptions options_;
  const int threads_count_;
  const std::shared_ptr<IoState> state_;
  base::Context stop_ctx_;
  base::CancelFunc stop_cancel_;
  mutable std::mutex mu_;
  bool running_ = false;  // guarded by mu_: Post may queue
  bool stopped_ = false;  // guarded by mu_
  std::optional<asio::executor_work_guard<Executor>> work_;  // guarded by mu_
  std::vector<std::thread> workers_;                          // guarded by mu_
};

}  // namespace velmor::io
