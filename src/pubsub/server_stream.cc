#include "pubsub/server_stream.h"

#include <chrono>
#include <utility>
#include <vector>

#include "log/log.h"

namespace velmor::pubsub {

ServerStream::ServerStream(std::string prefix, std::string peerKey, QueueOptions options,
                           grpc::CallbackServerContext* context, WorkQueue& work,
                           ServerStreamHandler handler, std::string certPeerId)
    : prefix_(std::move(prefix)),
      peerKey_(std::move(peerKey)),
      certPeerId_(std::move(certPeerId)),
      options_(options),
      logCtx_(log::NewContext(base::Context::Background())),
      work_(work),
      handler_(std::move(handler)),
      context_(context) {}

void ServerStream::Begin() {
  std::lock_guard lock(mu_);
  self_ = shared_from_this();
  StartRead(&in_);
}

void ServerStream::Dispatch(std::function<void()> job) {
  // The queue stops only after every stream is done; a job that comes
  // later finds every stream closed and returns at once.
  if (!work_.Submit(job)) job();
}

void ServerStream::OnReadDone(bool ok) {
  auto self = shared_from_this();
  if (!ok) {
    Dispatch([self] { self->EndReads(); });
    return;
  }
  MessagePtr msg;
  {
    // The next read, started under mu_ on another thread, fills in_ again.
    std::lock_guard lock(mu_);
    msg = std::make_shared<const Message>(std::move(in_));
    in_ = Message();
  }
  Continuation rest = handler_.message(self, msg);
  if (!rest) {
    ReadNext();
    return;
  }
  Dispatch([self, rest = std::move(rest)] {
    rest();
    self->ReadNext();
  });
}

void ServerStream::ReadNext() {
  {
    std::lock_guard lock(mu_);
    // A refused stream reads nothing more.
    if (!finished_ && !cancelled_ && !refusal_) {
      StartRead(&in_);
      return;
    }
  }
  // No read is pending, so no failed read will report the end.
  Dispatch([self = shared_from_this()] { self->EndReads(); });
}

void ServerStream::EndReads() {
  {
    std::lock_guard lock(mu_);
    if (readsEnded_) return;
    readsEnded_ = true;
  }
  handler_.readsEnded(shared_from_this());
  std::lock_guard lock(mu_);
  closed_ = true;
  room_.notify_all();
  if (finished_) return;
  draining_ = true;
  if (!writing_) {
    FinishLocked(refusal_.value_or(grpc::Status::OK));
    return;
  }
  // The client gets drainWait to read what is queued, then is cut off.
  std::weak_ptr<ServerStream> weak = weak_from_this();
  drainAlarm_ = std::make_unique<grpc::Alarm>();
  drainAlarm_->Set(std::chrono::system_clock::now() + options_.drainWait,
                   [weak](bool fired) {
                     if (!fired) return;
                     if (auto self = weak.lock()) self->Abort();
                   });
}

ServerStream::Result ServerStream::Enqueue(const MessagePtr& msg, base::TimePoint until) {
  std::unique_lock lock(mu_);
  // One message may be in flight besides `capacity` waiting ones.
  auto full = [&] { return queue_.size() > options_.capacity; };
  room_.wait_until(lock, until, [&] { return closed_ || !full(); });
  if (closed_) return Result::kClosed;
  if (full()) {
    // The client stopped reading: give up on this stream rather than hold
    // up every producer that forwards to it.
    closed_ = true;
    room_.notify_all();
    if (context_ != nullptr && !finished_) context_->TryCancel();
    return Result::kOverflow;
  }
  queue_.push_back(msg);
  if (!writing_) StartNextWriteLocked();
  return Result::kOk;
}

bool ServerStream::TryEnqueue(const MessagePtr& msg) {
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() > options_.capacity) return false;
  queue_.push_back(msg);
  if (!writing_) StartNextWriteLocked();
  return true;
}

bool ServerStream::Send(const MessagePtr& msg) {
  auto result = Enqueue(msg, base::Now() + options_.serverWait);
  if (result == Result::kOk) return true;
  LogSendFailure(result, msg);
  return false;
}

void ServerStream::LogSendFailure(Result result, const MessagePtr& msg) const {
  log::With({{"error", EnqueueErrorText(result)}, {"targetPeer", PeerId()}, {"msg", LogMsg{msg}}})
      .Warnf("{}, as grpc server side publish message failed", prefix_);
}

void ServerStream::StartNextWriteLocked() {
  if (queue_.empty() || finished_) return;
  writing_ = true;
  // With more queued behind it, the transport may hold this message back
  // and send it together with the next one; the last one queued is
  // written without the hint and sends everything held.
  grpc::WriteOptions options;
  if (queue_.size() > 1) options.set_buffer_hint();
  StartWrite(queue_.front().get(), options);
}

void ServerStream::OnWriteDone(bool ok) {
  std::vector<MessagePtr> failed;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!queue_.empty()) {
      if (!ok) failed.push_back(queue_.front());
      queue_.pop_front();
    }
    if (ok && !cancelled_) {
      StartNextWriteLocked();
      if (!writing_ && draining_ && !finished_) FinishLocked(refusal_.value_or(grpc::Status::OK));
    } else {
      // The call is gone (a failed write, or cancelled meanwhile): nothing
      // queued will be sent.
      failed.insert(failed.end(), queue_.begin(), queue_.end());
      queue_.clear();
      closed_ = true;
      if (!finished_)
        FinishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "stream write failed"));
    }
    room_.notify_all();
  }
  for (const auto& msg : failed) {
    log::With({{"error", "stream write failed"}, {"msg", LogMsg{msg}}})
        .Warnf("{}, as grpc server side publish message failed", prefix_);
  }
}

void ServerStream::OnCancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  closed_ = true;
  room_.notify_all();
  // A write in flight fails now; its reaction finishes the call.
  if (!writing_ && !finished_) FinishLocked(grpc::Status::CANCELLED);
}

void ServerStream::OnDone() {
  ServerStreamPtr self;
  {
    std::lock_guard lock(mu_);
    context_ = nullptr;
    closed_ = true;
    finished_ = true;
    room_.notify_all();
    self = std::move(self_);
  }
  handler_.done(self);
  // `self` may be the last reference: nothing touches the stream after this.
}

void ServerStream::FinishLocked(const grpc::Status& status) {
  finished_ = true;
  Finish(status);
}

void ServerStream::Abort() {
  std::lock_guard lock(mu_);
  closed_ = true;
  room_.notify_all();
  if (context_ != nullptr && !finished_) context_->TryCancel();
}

void ServerStream::Refuse(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  closed_ = true;
  room_.notify_all();
  if (finished_ || refusal_) return;
  refusal_ = status;
  // Keep only the message being written; its reaction finishes the call.
  while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
  if (writing_) {
    draining_ = true;
    return;
  }
  FinishLocked(status);
}

std::string ServerStream::PeerId() const {
  std::lock_guard lock(mu_);
  return peerId_;
}

void ServerStream::SetPeerId(std::string peerId) {
  std::lock_guard lock(mu_);
  peerId_ = std::move(peerId);
}

}  // namespace velmor::pubsub
