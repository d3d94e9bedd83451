// ClientSlots: counts what clients hold open (such as calls waiting for a
// push) per client address and overall, each below a bound, so one client
// or many together cannot tie up the server without limit.
//
// Thread-safety: every member may be called from any thread; a Slot may be
// destroyed on any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmor::http {

class ClientSlots : public std::enable_shared_from_this<ClientSlots> {
 public:
  // One taken slot; destroying it gives the slot back.
  class Slot {
   public:
    Slot(std::shared_ptr<ClientSlots> owner, std::string client)
        : owner_(std::move(owner)), client_(std::move(client)) {}
    ~Slot() { owner_->Release(client_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ClientSlots> owner_;
    std::string client_;
  };

  // At most `per_client` slots per client address and `total` in all
  // (0 means none); make it with std::make_shared.
  ClientSlots(std::size_t per_client, std::size_t total) : per_client_(per_client), total_(total) {}

  // A slot for `client` (an address without port), or null when either
  // bound is reached.
  std::unique_ptr<Slot> Acquire(const std::string& client);
  // Slots taken, by `client` or in all.
  std::size_t InUse(const std::string& client) const;
  std::size_t InUse() const;

 private:
  void Release(const std::string& client);

  const std::size_t per_client_;
  const std::size_t total_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> by_client_;  // guarded by mu_
  std::size_t in_use_ = 0;                                     // guarded by mu_
};

// The address part of "address:port" or "[v6]:port" (a remote address as
// Request::RemoteAddress gives it).
std::string ClientAddress(std::string_view remote);

}  // namespace velmor::http
