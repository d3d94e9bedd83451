// Watching the trace-point file: reload the filter whenever the file is
// created, written or renamed.
//
// The watcher follows the file's folder with inotify, so that an editor
// that saves by writing a new file and renaming it over the old one is seen
// as well. After an event on the file it waits 1 second (letting the writer
// finish; events that arrive meanwhile are folded into the same reload),
// then reloads; a failed reload is tried again after 1, 2 and 3 seconds, at
// most 3 attempts in all. The waits run on the clock given.
//
// Thread-safety: Stop may be called from any thread, also more than once.
// The watcher's task is the only writer of the filter while it runs; the
// filter must outlive the watcher.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/node_clock.h"
#include "base/signal.h"
#include "log/trace_point.h"

namespace velmor::log {

// A running watcher task; stopping or destroying it ends the task.
class TracePointWatcher {
 public:
  ~TracePointWatcher();
  TracePointWatcher(const TracePointWatcher&) = delete;
  TracePointWatcher& operator=(const TracePointWatcher&) = delete;

  // Ends the task (interrupting a wait) and waits for it to finish.
  void Stop();

 private:
  friend std::unique_ptr<TracePointWatcher> WatchTracePointFile(TracePoint& tp,
                                                                const std::string& path,
                                                                base::ClockPtr clock);
  TracePointWatcher(TracePoint& tp, std::string path, base::ClockPtr clock);
  void Run(int inotify_fd);
  // Waits `d` on the clock unless stopped; answers false when stopped.
  bool Sleep(base::Duration d);
  void Reload();

  TracePoint& tp_;
  std::string path_;
  const base::ClockPtr clock_;
  base::Signal stopped_;  // fired by Stop, ends a wait
  int stop_fd_ = -1;    // eventfd written by Stop; set before the task starts
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;  // guarded by stop_mu_ after start
};

// Writes the template when the file is missing, loads it once (a failure is
// only printed), and starts the watcher task. Watcher start failures are
// printed ("start watch trace point file failed:...", "watch trace point file
// failed:...") and end the task; the answer is never null.
std::unique_ptr<TracePointWatcher> WatchTracePointFile(TracePoint& tp, const std::string& path,
                                                       base::ClockPtr clock = base::RealClock());

}  // namespace velmor::log
