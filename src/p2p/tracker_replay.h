// ReplayGuard: on a private network, binds each sealed request's RequestId
// to the first source address it came from, so that a request captured on
// the wire and replayed from elsewhere cannot re-record its peer at the
// replayer's address while the binding lives. A binding lives as long as a
// record (TrackerLimits::life after its latest use, until the next sweep)
// and the bindings are bounded in number.
//
// Thread-safety: all members may be called concurrently (one lock).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "base/node_clock.h"

namespace velmor::p2p {

class ReplayGuard {
 public:
  ReplayGuard(base::ClockPtr clock, base::Duration life, std::size_t bound);

  // Whether a request with `requestId` from `source` may be handled: true
  // for the source the id was first seen from (its binding is renewed);
  // false for an empty id, an id bound to another source, or a new id when
  // `bound` ids are bound already.
  bool Admit(const std::string& requestId, const std::string& source);
  // Drops the bindings whose life has passed.
  void Sweep();
  std::size_t Size() const;

 private:
  struct Binding {
    std::string source;
    base::TimePoint expire;
  };
  const base::ClockPtr clock_;
  const base::Duration life_;
  const std::size_t bound_;
  mutable std::mutex mu_;
  std::map<std::string, Binding> bindings_;  // guarded by mu_: RequestId -> first source
};

}  // namespace velmor::p2p
