// batchConn: a direct connection whose writes are gathered into large
// ones. The answers to one chunk request go out through it, so a request
// for hundreds of chunks costs a few large socket writes instead of one
// per chunk. The byte stream is the same: messages are framed one after
// another either way. Never used for relayed connections, where each
// write is one publication holding one message.
//
// Thread-safety: one request's task writes through it; the other members
// pass through to the connection.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "transfer/message.h"
#include "transfer/peer_conns.h"

namespace velmor::transfer {

class batchConn : public Conn {
 public:
  static constexpr std::size_t kBatchBytes = 512 * 1024;

  explicit batchConn(ConnPtr conn) : conn_(std::move(conn)) {}

  // Keeps `data`, writing what is kept once it passes kBatchBytes; a
  // failed write is answered by the call that made it.
  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    pending_.append(data);
    if (pending_.size() < kBatchBytes) return {data.size(), {}};
    if (auto err = Flush()) return {0, err};
    return {data.size(), {}};
  }
  // Frames the message straight into what is kept.
  std::pair<std::size_t, base::Error> WriteMessage(const message& head,
                                                   std::string_view chunkData) override {
    std::size_t before = pending_.size();
    AppendFramedMessage(pending_, head, chunkData);
    std::size_t n = pending_.size() - before;
    if (pending_.size() < kBatchBytes) return {n, {}};
    if (auto err = Flush()) return {0, err};
    return {n, {}};
  }
  // Writes what is kept.
  base::Error Flush() {
    if (pending_.empty()) return {};
    auto [n, err] = conn_->Write(pending_);
    pending_.clear();
    return err;
  }

  base::Error Close() override { return conn_->Close(); }
  std::string ConnId() override { return conn_->ConnId(); }
  void Listen(const base::Context& ctx, Handler handler) override {
    conn_->Listen(ctx, std::move(handler));
  }
  std::string LocalPeerId() override { return conn_->LocalPeerId(); }
  std::string RemotePeerId() override { return conn_->RemotePeerId(); }
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override {
    return conn_->Read(buf);
  }

 private:
  ConnPtr conn_;
  std::string pending_;
};

}  // namespace velmor::transfer
