#include "p2p/conn.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/signal.h"
#include "p2p/punch_conn.h"
#include "p2p/punch_op.h"

namespace velmor::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The largest read handed to the socket at once.
constexpr std::size_t kMaxReadChunk = 64 * 1024;

tcp::socket& Lowest(tcp::socket& s) {
  return s;
}
tcp::socket& Lowest(TlsStream& s) {
  return s.next_layer();
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

base::Error OpError(const OpResult& res) {
  if (res.closed) return base::Error("use of closed network connection");
  if (res.timedOut) return base::Error("i/o timeout");
  if (res.ec == asio::error::eof) return base::Error("EOF");
  return base::Error(res.ec.message());
}

// One connection over a stream (a socket, or TLS over one). The stream is
// shared with the handlers of its pending operations, so it lives until
// the last of them has run.
template <typename Stream>
class StreamConn final : public Conn {
 public:
  StreamConn(io::RuntimePtr runtime, base::ClockPtr clock, io::Strand strand,
             std::shared_ptr<Stream> stream)
      : runtime_(std::move(runtime)),
        clock_(std::move(clock)),
        strand_(std::move(strand)),
        stream_(std::move(stream)) {
    boost::system::error_code ec;
    auto ep = Lowest(*stream_).remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }
  ~StreamConn() override { Close(); }

  // A read that outlives its bound stays pending: the next Read takes its
  // bytes, so a time-out neither loses data nor disturbs a running write.
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override {
    std::lock_guard lock(readMu_);
    if (closed_.Fired()) return {0, base::Error("use of closed network connection")};
    if (buf.empty()) return {0, {}};
    if (unread_.empty()) {
      if (auto err = awaitRead()) return {0, err};
    }
    std::size_t n = std::min(buf.size(), unread_.size());
    std::copy_n(unread_.begin(), n, buf.begin());
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
  }

  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    if (closed_.Fired()) return {0, base::Error("use of closed network connection")};
    auto copy = std::make_shared<std::string>(data);
    auto stream = stream_;
    OpResult res = RunOp(
        *runtime_, strand_, *clock_, Timeout(), base::Context(), &closed_,
        [stream, copy](OpDone done) {
          asio::async_write(*stream, asio::buffer(*copy),
                            [stream, copy, done](auto ec, std::size_t n) { done(ec, n); });
        },
        [stream] {
          boost::system::error_code ignored;
          Lowest(*stream).cancel(ignored);
        });
    if (res.ec || res.timedOut || res.closed) {
      // Part of the data may have gone out: the stream is no longer usable.
      Close();
      return {res.bytes, OpError(res)};
    }
    return {res.bytes, {}};
  }

  base::Error Close() override {
    if (!closed_.Fire()) return {};
    auto stream = stream_;
    auto closeNow = [stream] {
      boost::system::error_code ignored;
      Lowest(*stream).shutdown(tcp::socket::shutdown_both, ignored);
      Lowest(*stream).close(ignored);
    };
    // Once the runtime stops, the socket closes with its last owner.
    runtime_->Post(strand_, closeNow);
    return {};
  }

  void SetTimeout(base::Duration timeout) override { timeout_.store(timeout); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  base::Duration Timeout() const { return timeout_.load(); }

  // Waits for the pending read (starting one when none is) and moves its
  // bytes to unread_. With readMu_ held.
  base::Error awaitRead() {
    if (!pendingRead_) {
      auto tmp = std::make_shared<std::vector<char>>(kMaxReadChunk);
      auto stream = stream_;
      pendingRead_ = StartOp(*runtime_, strand_, [stream, tmp](OpDone done) {
        stream->async_read_some(asio::buffer(*tmp),
                                [stream, tmp, done](auto ec, std::size_t n) { done(ec, n); });
      });
      pendingBuf_ = tmp;
      if (!pendingRead_) return base::Error("use of closed network connection");
    }
    base::Select sel;
    sel.Fired(pendingRead_->done);
    sel.Fired(closed_);
    clock_->WaitFor(sel, Timeout());
    // Closing shuts the socket down first, which may end the read as if
    // the other end had: this end's close is what happened.
    if (closed_.Fired()) return base::Error("use of closed network connection");
    if (!pendingRead_->done.Fired()) return base::Error("i/o timeout");
    OpStatePtr op = std::move(pendingRead_);
    auto data = std::move(pendingBuf_);
    if (op->bytes > 0) {
      unread_.assign(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(op->bytes));
      return {};
    }
    if (op->ec == asio::error::eof) return base::Error("EOF");
    if (op->ec == asio::error::operation_aborted)
      return base::Error("use of closed network connection");
    return base::Error(op->ec ? op->ec.message() : "EOF");
  }

  const io::RuntimePtr runtime_;
  const base::ClockPtr clock_;
  const io::Strand strand_;
  const std::shared_ptr<Stream> stream_;
  std::string remote_;
  base::Signal closed_;
  std::atomic<base::Duration> timeout_{kConnTimeout};
  std::mutex readMu_;                              // one reader at a time
  OpStatePtr pendingRead_;                         // guarded by readMu_
  std::shared_ptr<std::vector<char>> pendingBuf_;  // guarded by readMu_
  std::vector<char> unread_;                       // guarded by readMu_: read, not yet handed out
};

}  // namespace

ConnPtr NewPlainConn(io::RuntimePtr runtime, base::ClockPtr clock, io::Strand strand,
                     tcp::socket socket) {
  return std::make_shared<StreamConn<tcp::socket>>(
      std::move(runtime), std::move(clock), std::move(strand),
      std::make_shared<tcp::socket>(std::move(socket)));
}

ConnPtr NewTlsConn(io::RuntimePtr runtime, base::ClockPtr clock, io::Strand strand,
                   std::shared_ptr<TlsStream> stream) {
  return std::make_shared<StreamConn<TlsStream>>(std::move(runtime), std::move(clock),
                                                 std::move(strand), std::move(stream));
}

}  // namespace velmor::p2p
