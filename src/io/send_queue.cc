/*
 * Keeps queued messages and their byte total in step: every push, pop, trim and clear adjusts
 * bytes_ along with queue_.
 */
#include "io/send_queue.h"

#include <iterator>
#include <utility>

namespace velmor::io {

bool SendQueue::Push(std::string data, int flags) {
  // The empty check admits a first message of any size, e.g. a 20 MiB message passes the 16 MiB
  // default when nothing waits.
  if (!queue_.empty() && (queue_.size() >= limits_.max_messages ||
                          bytes_ + data.size() > limits_.max_bytes)) {
    return false;
  }
  bytes_ += data.size();
  queue_.push_back({std::move(data), flags});
  return true;
}

void SendQueue::Pop() {
  if (queue_.empty()) return;
  bytes_ -= queue_.front().data.size();
  queue_.pop_front();
}

void SendQueue::KeepOnlyFront() {
  if (queue_.empty()) return;
  queue_.erase(std::next(queue_.begin()), queue_.end());
  bytes_ = queue_.front().data.size();
}

void SendQueue::Clear() {
  queue_.clear();
  bytes_ = 0;
}

}  // namespace velmor::io
