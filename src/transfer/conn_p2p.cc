/*
 * Carries transfer messages over a direct peer connection. Listen stores a cancel function for its
 * own child context, reads the raw connection in kReadBlock-sized blocks, and feeds each block to
 * a connListener that decodes and dispatches the messages. When the loop ends, whether from a read
 * error, a bad stream or a cancelled context, Listen closes the connection. Close cancels a
 * running Listen, runs onClosed on its first call only, and closes the raw connection on every
 * call. Writes are serialised by writeMu_, while reads pass straight through.
 */
#include "transfer/conn_p2p.h"

#include <vector>

#include "log/log.h"
#include "p2p/tracker_message.h"
#include "transfer/conn_listen.h"

namespace velmor::transfer {

ConnP2P::ConnP2P(std::string srcPeerId, std::string dstPeerId, p2p::ConnPtr conn,
                 OnClosed onClosed)
    : srcPeerId_(std::move(srcPeerId)),
      dstPeerId_(std::move(dstPeerId)),
      conn_(std::move(conn)),
      onClosed_(std::move(onClosed)) {}

std::string ConnP2P::LogName() const {
  return "ConnP2P " + srcPeerId_ + " <-> " + dstPeerId_;
}

std::string ConnP2P::ConnId() {
  std::lock_guard lock(mu_);
  // The id is made on the first call and kept, so every later call answers the same one.
  if (id_.empty()) id_ = p2p::makeGUID();
  return id_;
}

base::Error ConnP2P::Close() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The cancel function is copied under mu_ and called after the lock is released, so mu_ is not
    // held while cancellation hooks run.
    cancel = cancel_;
  }
  if (cancel) cancel();
  // exchange lets onClosed run once, however many times or from however many threads Close is
  // called; the raw Close below still runs on each call.
  if (!closed_.exchange(true) && onClosed_) onClosed_(*this);
  return conn_->Close();
}

std::pair<std::size_t, base::Error> ConnP2P::Read(std::span<char> buf) {
  return conn_->Read(buf);
}

std::pair<std::size_t, base::Error> ConnP2P::Write(std::string_view data) {
  std::lock_guard lock(writeMu_);
  return conn_->Write(data);
}

void ConnP2P::Listen(const base::Context& parent, Handler handler) {
  // A child context lets Close end this listen without cancelling the caller's context.
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  const std::string name = LogName();
  log::C(ctx).Infof("{} listen begin", name);
  // A cancelled context ends a read that is waiting for the peer.
  std::uint64_t wake = ctx.OnCancel([raw = conn_] { raw->Close(); });
  {
    // The listener lives only in this block, so its destructor removes its own cancel hook before
    // the wake hook is removed and Close runs.
    connListener listener(ctx, name, shared_from_this(), std::move(handler));
    std::vector<char> buf(kReadBlock);
    while (!ctx.Cancelled()) {
      auto [n, err] = conn_->Read(buf);
      if (err) {
        log::C(ctx, {{"error", err}}).Infof("{}, p2p conn recv msg failed", name);
        break;
      }
      if (!listener.Feed(std::string_view(buf.data(), n))) break;
    }
  }
  ctx.RemoveOnCancel(wake);
  log::C(ctx).Infof("{} listen done", name);
  // Closing here covers every way out of the loop, so onClosed runs even when the peer ended the
  // stream.
  if (auto err = Close()) {
    log::C(ctx, {{"error", err}, {"remotePeerId", dstPeerId_}})
        .Warnf("close peer-connection failed");
  }
}

}  // namespace velmor::transfer
