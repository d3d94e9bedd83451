// Pubsub messages: the log prefix of a node, the log rendering of a
// PubsubData message, and the checks every received message passes before
// a node acts on it.
//
// A message travels between tasks as a MessagePtr (shared, immutable), so
// forwarding one publication to many streams copies no payload.
//
// Thread-safety: pure functions and immutable values.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pubsub/proto/peer.pb.h"

namespace velmor::pubsub {

using Message = ::proto::PubsubData;
using MessagePtr = std::shared_ptr<const Message>;

// The Data of an ExchangePeerId that marks a client dialling as a
// local-area peer (exact bytes, case-sensitive).
inline constexpr std::string_view kLocalAreaNet = "LocalAreaNet";

// The largest payload a node sends or accepts. It leaves room for the
// other fields under gRPC's default 4 MiB receive limit, because a peer
// that receives a larger message ends the whole stream.
inline constexpr std::size_t kMaxDataSize = 4 * 1024 * 1024 - 64 * 1024;

// Payloads this long or longer, and payloads naming a "Password" field,
// are logged as "...".
inline constexpr std::size_t kLogDataLimit = 512;

// "peer:" + the first 8 characters of the peer id, with "*" appended when
// the id is longer (peer:0f3c9a71* for 0f3c9a71e2).
std::string LogPrefix(std::string_view peerId);

// The enumeration name of `op`, or "" for a value outside the enumeration.
std::string OperationName(int op);

// The log rendering: {PeerId:a, Topic:t, Data:d, Operation:Publish,
// PubTargetPeers:[x y], PubExcludePeers:[], Error:}; "nil" for null.
std::string MessageText(const Message* msg);

// A log field value that renders a shared message only when the line is
// actually written.
struct LogMsg {
  MessagePtr msg;
};

// Answers why `msg` must be dropped (unknown operation, empty topic on a
// subscription or publication, oversize payload), or no error.
base::Error CheckMessage(const Message& msg);

// True when `data` is exactly the local-area marker.
inline bool IsLocalAreaMarker(std::string_view data) {
  return data == kLocalAreaNet;
}

// A message of kind `op` from `peerId` with `topic` and `data`; lists and
// Error empty.
Message NewMessage(::proto::PubsubOp op, std::string_view peerId, std::string_view topic,
                   std::string_view data = {});

// Replaces the target list of `msg` with `targets`.
void SetTargets(Message& msg, const std::vector<std::string>& targets);

}  // namespace velmor::pubsub

template <>
struct fmt::formatter<velmor::pubsub::LogMsg> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velmor::pubsub::LogMsg& m, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(velmor::pubsub::MessageText(m.msg.get()), ctx);
  }
};
