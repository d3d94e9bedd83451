#include "p2p/conn.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <type_traits>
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

base::Error ClosedError() {
  return base::Error("use of closed network connection");
}

base::Error ErrnoError(int err) {
  return base::Error(boost::system::error_code(err, boost::system::system_category()).message());
}

base::Error OpError(const OpResult& res) {
  if (res.closed) return ClosedError();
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
  // On a plain socket the caller's thread reads straight into `buf`.
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override {
    std::lock_guard lock(readMu_);
    if (closed_.Fired()) return {0, ClosedError()};
    if (buf.empty()) return {0, {}};
    if constexpr (kPlain) return readDirect(buf);
    if (unread_.empty()) {
      if (auto err = awaitRead()) return {0, err};
    }
    std::size_t n = std::min(buf.size(), unread_.size());
    std::copy_n(unread_.begin(), n, buf.begin());
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
  }

  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    if (closed_.Fired()) return {0, ClosedError()};
    if constexpr (kPlain) return writeDirect(data);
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
    auto closeNow = [stream, fdMu = fdMu_] {
      // Direct socket calls hold the lock shared: the descriptor is not
      // closed (and its number not reused) under them.
      std::unique_lock lock(*fdMu);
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
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket>;

  base::Duration Timeout() const { return timeout_.load(); }

  // Runs one non-blocking socket call on the caller's thread; -1 with
  // `err` = ECONNABORTED once the connection is closed.
  template <typename Call>
  ssize_t onSocket(Call call, int& err) {
    std::shared_lock lock(*fdMu_);
    if (closed_.Fired()) {
      err = ECONNABORTED;
      return -1;
    }
    ssize_t n = call(Lowest(*stream_).native_handle());
    err = n < 0 ? errno : 0;
    return n;
  }

  // Waits on the strand until the socket is ready for `what`, until
  // `deadline` or until closed. A wait cancelled by another operation's
  // time-out answers no error: the caller simply tries again.
  base::Error awaitReady(tcp::socket::wait_type what, base::TimePoint deadline) {
    base::TimePoint now = clock_->Now();
    if (now >= deadline) return base::Error("i/o timeout");
    auto stream = stream_;
    OpResult res = RunOp(
        *runtime_, strand_, *clock_, deadline - now, base::Context(), &closed_,
        [stream, what](OpDone done) {
          Lowest(*stream).async_wait(what, [stream, done](auto ec) { done(ec, 0); });
        },
        [stream] {
          boost::system::error_code ignored;
          Lowest(*stream).cancel(ignored);
        });
    if (res.closed || closed_.Fired()) return ClosedError();
    if (res.timedOut) return base::Error("i/o timeout");
    if (res.ec && res.ec != asio::error::operation_aborted) return OpError(res);
    return {};
  }

  std::pair<std::size_t, base::Error> readDirect(std::span<char> buf) {
    const base::TimePoint deadline = clock_->Now() + Timeout();
    for (;;) {
      int err = 0;
      ssize_t n = onSocket(
          [&](int fd) { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); }, err);
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, base::Error("EOF")};
      if (err == EINTR) continue;
      if (err == ECONNABORTED && closed_.Fired()) return {0, ClosedError()};
      if (err != EAGAIN && err != EWOULDBLOCK) return {0, ErrnoError(err)};
      if (auto werr = awaitReady(tcp::socket::wait_read, deadline)) return {0, werr};
    }
  }

  // Writes all of `data` from the caller's thread, waiting whenever the
  // socket's buffer is full; the whole write is bounded by the timeout.
  std::pair<std::size_t, base::Error> writeDirect(std::string_view data) {
    const base::TimePoint deadline = clock_->Now() + Timeout();
    std::size_t sent = 0;
    while (sent < data.size()) {
      int err = 0;
      ssize_t n = onSocket(
          [&](int fd) {
            return ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
          },
          err);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (err == EINTR) continue;
      base::Error failed;
      if (err == ECONNABORTED && closed_.Fired()) {
        failed = ClosedError();
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        failed = awaitReady(tcp::socket::wait_write, deadline);
        if (!failed) continue;
      } else {
        failed = ErrnoError(err);
      }
      // Part of the data may have gone out: the stream is no longer usable.
      Close();
      return {sent, failed};
    }
    return {sent, {}};
  }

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
      if (!pendingRead_) return ClosedError();
    }
    base::Select sel;
    sel.Fired(pendingRead_->done);
    sel.Fired(closed_);
    clock_->WaitFor(sel, Timeout());
    // Closing shuts the socket down first, which may end the read as if
    // the other end had: this end's close is what happened.
    if (closed_.Fired()) return ClosedError();
    if (!pendingRead_->done.Fired()) return base::Error("i/o timeout");
    OpStatePtr op = std::move(pendingRead_);
    auto data = std::move(pendingBuf_);
    if (op->bytes > 0) {
      unread_.assign(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(op->bytes));
      return {};
    }
    if (op->ec == asio::error::eof) return base::Error("EOF");
    if (op->ec == asio::error::operation_aborted)
      return ClosedError();
    return base::Error(op->ec ? op->ec.message() : "EOF");
  }

  const io::RuntimePtr runtime_;
  const base::ClockPtr clock_;
  const io::Strand strand_;
  const std::shared_ptr<Stream> stream_;
  std::string remote_;
  base::Signal closed_;
  const std::shared_ptr<std::shared_mutex> fdMu_ = std::make_shared<std::shared_mutex>();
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
