// SendQueue: the outgoing messages of one connection, bounded in messages
// and in bytes. A peer that stops reading makes Push answer false once the
// bound is reached, and its owner cuts it off instead of letting the queue
// grow. One message may always wait, however large, so a single large
// message is never refused on an idle connection.
//
// The front message is the one being written; the owner pops it once its
// write completes.
//
// Thread-safety: none; a queue lives on its connection's strand.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace velmor::io {

struct SendQueueLimits {
  std::size_t max_messages = 256;
  std::size_t max_bytes = 16u << 20;
};

class SendQueue {
 public:
  struct Message {
    std::string data;
    int flags = 0;  // the owner's (e.g. a WebSocket's binary frame)
  };

  explicit SendQueue(SendQueueLimits limits = {}) : limits_(limits) {}

  // Queues `data` at the back; false (nothing queued) when it would pass a
  // bound of a queue that is not empty.
  bool Push(std::string data, int flags = 0);
  const Message& Front() const { return queue_.front(); }
  // Removes the front message (its write completed).
  void Pop();
  // Drops every message but the front one (whose write is under way).
  void KeepOnlyFront();
  void Clear();

  bool Empty() const { return queue_.empty(); }
  std::size_t Size() const { return queue_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  SendQueueLimits limits_;
  std::deque<Message> queue_;
  std::size_t bytes_ = 0;  // of the messages in queue_
};

}  // namespace velmor::io
