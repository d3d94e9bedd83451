#include "pubsub/stream_sender.h"

#include <utility>

#include "base/go.h"

namespace velmor::pubsub {

StreamSender::StreamSender(QueueOptions options, base::Duration enqueueWait, WriteFn write,
                           VoidFn abort, VoidFn finish, WriteErrorFn onWriteError)
    : options_(options),
      enqueueWait_(enqueueWait),
      write_(std::move(write)),
      abort_(std::move(abort)),
      finish_(std::move(finish)),
      onWriteError_(std::move(onWriteError)),
      queue_(options.capacity) {}

StreamSender::~StreamSender() {
  CloseAndWait();
}

void StreamSender::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || finished_) return;
    started_ = true;
  }
  base::Spawn([this] { Run(); });
}

void StreamSender::Run() {
  while (auto msg = queue_.Recv()) {
    // Only this task takes from the queue, so a message queued now is
    // the next one written.
    bool more = queue_.Len() > 0;
    if (!write_(**msg, more) && onWriteError_) onWriteError_(*msg);
  }
  if (finish_) finish_();
  done_.Fire();
}

StreamSender::Result StreamSender::Enqueue(MessagePtr msg) {
  switch (queue_.SendFor(std::move(msg), enqueueWait_)) {
    case base::ChanStatus::kOk:
      return Result::kOk;
    case base::ChanStatus::kClosed:
      return Result::kClosed;
    case base::ChanStatus::kTimeout:
      break;
  }
  // The peer stopped reading: give up on this stream rather than hold up
  // every producer that forwards to it.
  queue_.Close();
  Abort();
  return Result::kOverflow;
}

void StreamSender::Abort() {
  std::lock_guard lock(mu_);
  if (!finished_ && abort_) abort_();
}

void StreamSender::CloseAndWait() {
  std::lock_guard closing(closeMu_);
  bool started;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    started = started_;
  }
  queue_.Close();
  if (started && !done_.WaitFor(options_.drainWait)) {
    Abort();
    // A cancelled stream fails its pending write at once.
    done_.Wait();
  }
  std::lock_guard lock(mu_);
  finished_ = true;
}

const char* EnqueueErrorText(StreamSender::Result result) {
  switch (result) {
    case StreamSender::Result::kOk:
      return "<nil>";
    case StreamSender::Result::kClosed:
      return "stream closed";
    case StreamSender::Result::kOverflow:
      return "send queue full, stream closed";
  }
  return "";
}

}  // namespace velmor::pubsub
