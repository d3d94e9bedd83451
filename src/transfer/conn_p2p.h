// ConnP2P: a transfer connection over a direct (punched) peer connection.
//
// Listen reads the connection in blocks of up to 65536 bytes and decodes
// the messages in them (connListener). When listening ends (a read error,
// a bad message, or its context cancelled) the connection is closed.
// Close ends the listening, calls onClosed once (the owner forgets the
// connection there) and closes the underlying connection.
//
// Thread-safety: all members may be called from any thread; writes are
// serialised so that concurrent senders never interleave within a message.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "p2p/conn.h"
#include "transfer/peer_conns.h"

namespace velmor::transfer {

class ConnP2P : public Conn, public std::enable_shared_from_this<ConnP2P> {
 public:
  using OnClosed = std::function<void(Conn&)>;
  static constexpr std::size_t kReadBlock = 256 * 1024;

  ConnP2P(std::string srcPeerId, std::string dstPeerId, p2p::ConnPtr conn, OnClosed onClosed);

  base::Error Close() override;
  std::string ConnId() override;
  void Listen(const base::Context& ctx, Handler handler) override;
  std::string LocalPeerId() override { return srcPeerId_; }
  std::string RemotePeerId() override { return dstPeerId_; }
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override;
  // `data` should be one framed message (FrameMessage).
  std::pair<std::size_t, base::Error> Write(std::string_view data) override;

  // "ConnP2P <src> <-> <dst>".
  std::string LogName() const;

 private:
  const std::string srcPeerId_;
  const std::string dstPeerId_;
  const p2p::ConnPtr conn_;
  const OnClosed onClosed_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string id_;           // guarded by mu_
  base::CancelFunc cancel_;  // guarded by mu_
  std::mutex writeMu_;       // one write at a time
};

}  // namespace velmor::transfer
