/*
 * Keeps the tracker's peer-to-address records and answers requests from them. Handle refreshes or
 * creates the requester's record under a total cap and a per-host cap, and hands out the wanted
 * peer's address once by emptying it. Sweep removes expired records, and EraseLocked keeps the
 * per-host counts in step with the records. handleRequest wraps Handle with decoding, an optional
 * admission check, encoding and a bound on the answer's size.
 */
#include "p2p/tracker_book.h"

#include "p2p/endpoint_text.h"

#include "log/log.h"

namespace velmor::p2p {

TrackerBook::TrackerBook(base::ClockPtr clock, TrackerLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

std::string SourceHost(std::string_view source) {
  auto parts = SplitHostPort(source);
  // A source that does not split counts as its own host, so it still falls under a per-source cap.
  return parts ? parts->first : std::string(source);
}

void TrackerBook::EraseLocked(std::map<std::string, Record>::iterator it) {
  auto count = perSource_.find(it->second.host);
  // The count entry is removed at zero, so perSource_ holds only hosts that still have records.
  if (count != perSource_.end() && --count->second == 0) perSource_.erase(count);
  records_.erase(it);
}

TrackerResponse TrackerBook::Handle(const TrackerRequest& req, const std::string& source) {
  TrackerResponse answer;
  answer.PeerId = req.WantPeerId;
  const auto expire = clock_->Now() + limits_.life;
  std::string host = SourceHost(source);
  std::lock_guard lock(mu_);
  auto own = records_.find(req.FromPeerId);
  // Erasing frees the slot on the old host. The record is then recreated below, under the new
  // host's caps.
  if (own != records_.end() && own->second.host != host) {
    // The peer moved: it counts against its new host from now on.
    EraseLocked(own);
    own = records_.end();
  }
  if (own != records_.end()) {
    // A refresh restores addr, so an address that was handed out becomes available again after the
    // peer's next request.
    own->second.addr = source;
    own->second.expire = expire;
  } else if (records_.size() < limits_.records && perSource_[host] < limits_.recordsPerSource) {
    records_[req.FromPeerId] = Record{source, host, expire};
    perSource_[host]++;
  } else if (perSource_[host] == 0) {
    perSource_.erase(host);
  }
  auto want = records_.find(req.WantPeerId);
  // A peer that asks for itself gets the address just recorded for it, which is its own public
  // address.
  if (want != records_.end() && !want->second.addr.empty()) {
    // Handed out once; the entry stays (and counts) until the sweep.
    answer.ExternalIP = std::exchange(want->second.addr, std::string());
  }
  return answer;
}

void TrackerBook::Sweep() {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    auto next = std::next(it);
    // The next iterator is taken before the erase, which invalidates `it`. Records expire strictly
    // after their expiry time.
    if (it->second.expire < now) EraseLocked(it);
    it = next;
  }
}

std::size_t TrackerBook::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::optional<std::string> handleRequest(TrackerBook& book, std::string_view data,
                                         const std::string& source, const RequestAdmit& admit) {
  auto [msg, err] = UnmarshalMessage(data);
  if (err) {
    log::With({{"kind", std::string(KindName(msg.kind))},
               {"body", std::string(data.substr(0, 256))},
               {"error", err}})
        .Warnf("tracker unmarshal read data failed");
    return std::nullopt;
  }
  const auto* req = std::get_if<TrackerRequest>(&msg.body);
  if (req == nullptr) {
    log::With({{"error", "invalid request"}, {"kind", std::string(KindName(msg.kind))}})
        .Warnf("tracker read data body is not TrackerRequest");
    return std::nullopt;
  }
  // Admission runs before Handle, so a refused request leaves no record.
  if (admit && !admit(*req)) {
    log::With({{"remoteAddr", source}, {"requestId", req->RequestId.substr(0, 64)}})
        .Debugf("tracker request refused, not answered");
    return std::nullopt;
  }
  TrackerResponse response = book.Handle(*req, source);
  auto [answer, marshalErr] = MarshalMessage(kTrackerResponse, response);
  if (marshalErr) {
    log::With({{"error", marshalErr}, {"response", response.PeerId}})
        .Warnf("tracker marshal response data failed");
    return std::nullopt;
  }
  // For example, with answerFactor 2, a 100-byte request gets no answer longer than 200 bytes.
  if (answer.size() > book.Limits().answerFactor * data.size()) {
    log::With({{"remoteAddr", source},
               {"request", static_cast<long long>(data.size())},
               {"answer", static_cast<long long>(answer.size())}})
        .Debugf("tracker answer too large for its request, not sent");
    return std::nullopt;
  }
  return answer;
}

}  // namespace velmor::p2p
