/*
 * Implements the message helpers: the short log prefix, the operation name, the log rendering that
 * hides large or password-bearing payloads, the validity check on received messages, and building
 * a message and its target list.
 */
#include "pubsub/message.h"

namespace velmor::pubsub {

std::string LogPrefix(std::string_view peerId) {
  // For example, "0f3c9a71e2" has 10 characters, so it becomes "peer:0f3c9a71*". An id of exactly
  // 8 characters is kept whole, with no star.
  if (peerId.size() > 8) return fmt::format("peer:{}*", peerId.substr(0, 8));
  return fmt::format("peer:{}", peerId);
}

std::string OperationName(int op) {
  // The value is checked first, so a number outside the enumeration answers "" instead of being
  // cast to PubsubOp.
  if (!::proto::PubsubOp_IsValid(op)) return "";
  return ::proto::PubsubOp_Name(static_cast<::proto::PubsubOp>(op));
}

namespace {

// Joins the items with single spaces inside brackets; an empty list renders as "[]".
template <typename List>
std::string ListText(const List& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(item);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string MessageText(const Message* msg) {
  if (msg == nullptr) return "nil";
  std::string_view data = msg->data();
  // A replication payload may carry a password digest; such a payload is
  // never written into a log line.
  bool hidden = data.size() >= kLogDataLimit || data.find("\"Password\"") != std::string_view::npos;
  // With kLogDataLimit at 512, a 511-byte payload is printed in full and a 512-byte one as "...".
  return fmt::format(
      "{{PeerId:{}, Topic:{}, Data:{}, Operation:{}, PubTargetPeers:{}, PubExcludePeers:{}, "
      "Error:{}}}",
      msg->peerid(), msg->topic(), hidden ? std::string_view("...") : data,
      OperationName(msg->operation()), ListText(msg->pubtargetpeers()),
      ListText(msg->pubexcludepeers()), msg->error());
}

base::Error CheckMessage(const Message& msg) {
  int op = msg.operation();
  if (!::proto::PubsubOp_IsValid(op)) return base::Errorf("unknown operation {}", op);
  // Only ExchangePeerId may carry an empty topic.
  if (op != ::proto::ExchangePeerId && msg.topic().empty()) {
    return base::Errorf("empty topic in {}", OperationName(op));
  }
  // A payload of exactly kMaxDataSize bytes (4194304 − 65536 = 4128768) is accepted; one byte more
  // is rejected.
  if (msg.data().size() > kMaxDataSize) {
    return base::Errorf("payload of {} bytes exceeds {} bytes", msg.data().size(), kMaxDataSize);
  }
  return {};
}

Message NewMessage(::proto::PubsubOp op, std::string_view peerId, std::string_view topic,
                   std::string_view data) {
  Message msg;
  msg.set_operation(op);
  msg.set_peerid(std::string(peerId));
  msg.set_topic(std::string(topic));
  msg.set_data(std::string(data));
  return msg;
}

void SetTargets(Message& msg, const std::vector<std::string>& targets) {
  // Clearing first makes this replace the list rather than append to it.
  msg.clear_pubtargetpeers();
  for (const auto& t : targets) msg.add_pubtargetpeers(t);
}

}  // namespace velmor::pubsub
