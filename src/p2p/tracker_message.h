// The tracker's wire format: an envelope {"Kind":n,"Data":{...}} around a
// request or a response, the same over UDP and TCP. Kind 0 is omitted, so
// a request carries only "Data"; empty body fields are omitted too.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace velmor::p2p {

enum MessageKind : int {
  kTrackerRequest = 0,
  kTrackerResponse = 1,
  kShakeHand = 2,
  kCustomize = 99,
};

// "TrackerRequest", "TrackerResponse", "ShakeHand", "Customize" or "unknown".
std::string_view KindName(int kind);

struct TrackerRequest {
  std::string RequestId;   // a fresh id per query (makeGUID)
  std::string FromPeerId;  // the requester
  std::string WantPeerId;  // whose public address is wanted
  bool operator==(const TrackerRequest&) const = default;
};

struct TrackerResponse {
  std::string RequestId;   // never echoed by a tracker
  std::string PeerId;      // the request's WantPeerId
  std::string ExternalIP;  // "host:port" as the tracker saw it; empty: no live record
  bool operator==(const TrackerResponse&) const = default;
};

// A decoded body: a request (kind 0), a response (kind 1), the raw JSON of
// "Data" for any other kind, or nothing when "Data" is absent.
using Body = std::variant<std::monostate, TrackerRequest, TrackerResponse, std::string>;

// The envelope of `body` under `kind`: the body's JSON embedded as an
// object. std::monostate gives an envelope without "Data"; a string body
// must hold JSON and is embedded as it is.
std::pair<std::string, base::Error> MarshalMessage(int kind, const Body& body);

// Decodes an envelope. Kind 0 and 1 decode "Data" as their body; other
// kinds answer the raw "Data". Errors: "unmarshal msg failed:<cause>",
// "unmarshal msg body to TrackerRequest failed:<cause>",
// "unmarshal msg body to TrackerResponse failed:<cause>".
struct Decoded {
  int kind = kTrackerRequest;
  Body body;
};
std::pair<Decoded, base::Error> UnmarshalMessage(std::string_view data);

// Tracker messages of a private network carry, before the envelope, an
// HMAC under the network's datagram key (member::Credentials::datagram_key)
// over the envelope; anything without a valid one is dropped unanswered.
std::string SealTrackerMessage(std::string_view macKey, std::string_view envelope);
// The envelope of a sealed message, or nullopt when its tag is not valid.
std::optional<std::string_view> OpenTrackerMessage(std::string_view macKey,
                                                   std::string_view sealed);

// A fresh unique id: a version-1 UUID in its 36-character text, or, when
// none can be made, the 32-bit MurmurHash3 (seed 0) of the decimal Unix
// time in seconds.
std::string makeGUID();

}  // namespace velmor::p2p
