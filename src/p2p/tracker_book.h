// The tracker's records: which public address each requester was last
// seen at, each handed out at most once and dead 10 s after its peer's
// latest request. Everything it holds comes from hostile datagrams, so
// the records are bounded in all and per source host.
//
// Thread-safety: all members may be called concurrently (one lock).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/node_clock.h"
#include "p2p/tracker_message.h"

namespace velmor::p2p {

struct TrackerLimits {
  // How long a record lives after its peer's latest request.
  base::Duration life = std::chrono::seconds(10);
  // Records held at most, and at most from one source host (IP without
  // port); a request past either is answered but not recorded.
  std::size_t records = 65536;
  std::size_t recordsPerSource = 64;
  // An answer is sent only when it is at most this many times the size of
  // its request, so that a forged source address gains an attacker little.
  std::size_t answerFactor = 2;
};

class TrackerBook {
 public:
  explicit TrackerBook(base::ClockPtr clock, TrackerLimits limits = {});

  // Records `req.FromPeerId` at `source` ("host:port" as received) and
  // answers `req.WantPeerId`'s recorded address, which is handed out once.
  TrackerResponse Handle(const TrackerRequest& req, const std::string& source);
  // Drops every record whose life has passed.
  void Sweep();
  // Records held (handed-out ones count until swept).
  std::size_t Size() const;
  const TrackerLimits& Limits() const { return limits_; }

 private:
  struct Record {
    std::string addr;  // empty once handed out
    std::string host;  // the source host it counts against
    base::TimePoint expire;
  };
  void EraseLocked(std::map<std::string, Record>::iterator it);

  const base::ClockPtr clock_;
  const TrackerLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;         // guarded by mu_: peer id -> record
  std::map<std::string, std::size_t> perSource_;  // guarded by mu_: host -> records
};

// One request's handling: decodes `data`, records and answers through
// `book`, and encodes the answer; nullopt (logged) when nothing is to be
// sent: undecodable input ("tracker unmarshal read data failed"), a body
// that is not a request ("tracker read data body is not TrackerRequest"),
// or an answer too large for its request. When `admit` is given, a request
// it refuses is dropped unanswered and unrecorded.
using RequestAdmit = std::function<bool(const TrackerRequest&)>;
std::optional<std::string> handleRequest(TrackerBook& book, std::string_view data,
                                         const std::string& source,
                                         const RequestAdmit& admit = {});

// The host of "host:port" or "[v6]:port" (the whole text when it has no port).
std::string SourceHost(std::string_view source);

}  // namespace velmor::p2p
