// MemoryBudget: a bound on the bytes that request bodies hold in memory,
// across every connection of a server.
//
// Each body in memory takes a Hold and resizes it as it grows; a resize
// that would pass the budget fails and leaves the hold as it was, and the
// server answers that request 503. A hold gives its bytes back when it is
// destroyed (with the request that kept it).
//
// Thread-safety: every member of MemoryBudget and Hold may be called from
// any thread; one Hold is resized by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmor::http {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // A part of the budget; see the file comment.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    ~Hold() { budget_->Give(bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Holds `bytes` from now on; false (holding as before) when that
    // would pass the budget.
    bool Resize(std::size_t bytes);
    std::size_t Bytes() const { return bytes_; }

   private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A budget of `limit` bytes; make it with std::make_shared.
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // A new hold of zero bytes.
  std::shared_ptr<Hold> NewHold() { return std::make_shared<Hold>(shared_from_this()); }
  // Bytes held now, by all holds.
  std::size_t InUse() const { return used_.load(); }
  std::size_t Limit() const { return limit_; }

 private:
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes) { used_.fetch_sub(bytes); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace velmor::http
