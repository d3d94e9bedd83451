// connListener: the receiving half shared by both connection kinds.
//
// It decodes a connection's byte stream (fed in pieces of any size) and
// hands every message but heartbeats (kinds 0 and 1) to the handler, each
// in a task of its own. At most kMaxHandlersInFlight handler tasks run per
// connection; past that Feed waits for one to end (or the context to
// end), so a fast sender is slowed by the unread connection instead of
// growing this node's memory.
//
// Thread-safety: one listener belongs to one reading task; its handler
// tasks may outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "transfer/message_stream.h"
#include "transfer/peer_conns.h"

namespace velmor::transfer {

class connListener {
 public:
  static constexpr int kMaxHandlersInFlight = 64;

  // `logName` names the connection in the log lines.
  connListener(const base::Context& ctx, std::string logName, ConnPtr conn,
               Conn::Handler handler);
  ~connListener();
  connListener(const connListener&) = delete;
  connListener& operator=(const connListener&) = delete;

  // Decodes every message `bytes` completes and dispatches it. False when
  // the stream is bad (logged "%v, decode failed") or the context ended:
  // the caller stops listening.
  bool Feed(std::string_view bytes);

 private:
  struct Slots;
  // Waits for a free handler slot; false when the context ended first.
  bool TakeSlot();

  const base::Context ctx_;
  const std::string logName_;
  const ConnPtr conn_;
  const Conn::Handler handler_;
  const std::shared_ptr<Slots> slots_;
  std::uint64_t onCancelId_ = 0;
  MessageDecoder decoder_;
};

}  // namespace velmor::transfer
