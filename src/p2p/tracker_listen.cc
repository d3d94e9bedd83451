#include "p2p/tracker_listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include <type_traits>
#include <vector>

#include "io/timer.h"
#include "log/log.h"

namespace velmor::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using ErrorCode = boost::system::error_code;

namespace {

// The addresses to try in turn: all interfaces (IPv6 taking IPv4 too, else
// IPv4 alone) for an empty text, else the address or host name given.
std::pair<std::vector<asio::ip::address>, base::Error> ListenAddresses(const std::string& text) {
  if (text.empty()) return {{asio::ip::address_v6::any(), asio::ip::address_v4::any()}, {}};
  ErrorCode ec;
  auto address = asio::ip::make_address(text, ec);
  if (!ec) return {{address}, {}};
  asio::io_context io;
  udp::resolver resolver(io);
  auto results = resolver.resolve(text, "", ec);
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  if (out.empty()) return {{}, base::Errorf("listen {}: {}", text, ec ? ec.message() : "no such host")};
  return {out, {}};
}

// Opens `socket` (a UDP socket or a TCP acceptor) at `port` on the first
// address that takes it.
template <typename Socket>
base::Error OpenAt(Socket& socket, const std::string& text, int port) {
  if (port < 0 || port > 65535) return base::Errorf("listen {}:{}: invalid port", text, port);
  auto [addresses, err] = ListenAddresses(text);
  if (err) return err;
  ErrorCode ec;
  for (const auto& address : addresses) {
    typename Socket::endpoint_type endpoint(address, static_cast<unsigned short>(port));
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    if (text.empty() && address.is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(endpoint, ec);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
    if (!ec) return {};
  }
  socket.close(ec);
  return base::Errorf("listen {}:{}: {}", text, port, ec.message());
}

// One accepted TCP connection: reads one request per read, answers it in
// one write, and is closed once idle for the tracker's idleTimeout (a split
// or oversized request is never valid, so it ends there too).
class TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(std::shared_ptr<TrackerCore> core, tcp::socket socket, std::string source)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        idle_(core_->Options().runtime, socket_.get_executor(), core_->Options().clock),
        source_(std::move(source)) {}
  ~TcpSession() { core_->RemoveConnection(this); }

  // Registers and starts a session for `socket`, or closes it when the
  // tracker has all the connections it takes.
  static void Start(const std::shared_ptr<TrackerCore>& core, tcp::socket socket) {
    ErrorCode ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    auto session = std::make_shared<TcpSession>(core, std::move(socket),
                                                EndpointText(remote.address(), remote.port()));
    std::weak_ptr<TcpSession> weak = session;
    bool added = core->AddConnection(session.get(), SourceHost(session->source_), [weak] {
      if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->Close(); });
    });
    if (!added) {
      log::With({{"remoteAddr", session->source_}})
          .Debugf("tracker refuse tcp connection, too many open");
      return;  // the socket closes with the session
    }
    asio::post(session->socket_.get_executor(), [session] {
      session->ArmIdle();
      session->Read();
    });
  }

 private:
  void Read() {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(const ErrorCode& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      log::With({{"error", ec.message()}, {"remoteAddr", source_}}).Infof("tracker read tcp data failed");
      Close();
      return;
    }
    auto answer = core_->Answer(std::string_view(buf_.data(), n), source_);
    if (!answer) return Read();
    ArmIdle();
    answer_ = std::move(*answer);
    asio::async_write(socket_, asio::buffer(answer_), [self = shared_from_this()](ErrorCode wec, std::size_t) {
      if (wec && !self->closed_) {
        log::With({{"error", wec.message()}, {"data", self->answer_}})
            .Warnf("tracker write tcp response data failed");
      }
      self->Read();
    });
  }

  // (Re)starts the idle bound: a connection lives this long after it was
  // opened or last sent a valid request.
  void ArmIdle() {
    idle_.AsyncWaitFor(core_->Options().idleTimeout, [weak = weak_from_this()](bool fired) {
      auto self = weak.lock();
      if (!fired || !self || self->closed_) return;
      log::With({{"remoteAddr", self->source_}}).Debugf("tracker close idle tcp connection");
      self->Close();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_.Cancel();
    ErrorCode ec;
    socket_.close(ec);
  }

  const std::shared_ptr<TrackerCore> core_;
  tcp::socket socket_;  // used on its executor, a strand of its own
  io::Timer idle_;
  const std::string source_;
  std::array<char, kTrackerReadBytes> buf_{};
  std::string answer_;  // the answer being written
  bool closed_ = false;
};

}  // namespace

template <typename Self, typename Socket>
std::pair<std::shared_ptr<Self>, base::Error> ListenLoop<Self, Socket>::Open(
    std::shared_ptr<TrackerCore> core, int port) {
  const auto& options = core->Options();
  auto listener = std::make_shared<Self>(core, options.runtime->MakeStrand());
  Socket& socket = listener->socket_;
  if (auto err = OpenAt(socket, options.listenAddr, port)) return {nullptr, err};
  ErrorCode ec;
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
    socket.listen(asio::socket_base::max_listen_connections, ec);
  } else {
    // Answers are sent without waiting: one that does not fit is dropped.
    socket.non_blocking(true, ec);
  }
  auto local = socket.local_endpoint(ec);
  if (ec) return {nullptr, base::Errorf("listen {}:{}: {}", options.listenAddr, port, ec.message())};
  listener->local_ = EndpointText(local.address(), local.port());
  listener->port_ = local.port();
  return {listener, {}};
}

template <typename Self, typename Socket>
void ListenLoop<Self, Socket>::Start() {
  asio::post(strand_, [self = this->shared_from_this()] { self->Next(); });
}

template <typename Self, typename Socket>
void ListenLoop<Self, Socket>::Close() {
  asio::post(strand_, [self = this->shared_from_this()] {
    ErrorCode ec;
    self->socket_.close(ec);
  });
}

template <typename Self, typename Socket>
bool ListenLoop<Self, Socket>::Continues(const ErrorCode& ec, std::string_view what) {
  if (!ec && socket_.is_open()) return true;
  if (ec && ec != asio::error::operation_aborted && socket_.is_open()) {
    log::With({{"error", ec.message()}}).Warnf("{}", what);
  }
  ended_.Fire();
  return false;
}

template class ListenLoop<UdpListener, udp::socket>;
template class ListenLoop<TcpListener, tcp::acceptor>;

void UdpListener::Next() {
  if (!Continues({}, {})) return;
  socket_.async_receive_from(asio::buffer(buf_), from_,
                             [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                               self->OnReceive(ec, n);
                             });
}

void UdpListener::OnReceive(const ErrorCode& ec, std::size_t n) {
  if (!Continues(ec, "tracker read udp error")) return;
  std::string source = EndpointText(from_.address(), from_.port());
  // Debug, not info: one line per datagram would let anyone flood the log.
  log::With({{"remoteAddr", source}}).Debugf("tracker read udp data");
  if (auto answer = core_->Answer(std::string_view(buf_.data(), n), source)) {
    ErrorCode wec;
    socket_.send_to(asio::buffer(*answer), from_, 0, wec);
    if (wec == asio::error::would_block) {
      log::With({{"remoteAddr", source}}).Debugf("tracker udp answer dropped, socket full");
    } else if (wec) {
      log::With({{"error", wec.message()}, {"data", *answer}})
          .Warnf("tracker write udp response data failed");
    }
  }
  Next();
}

void TcpListener::Next() {
  if (!Continues({}, {})) return;
  socket_.async_accept(core_->Options().runtime->MakeStrand(),
                       [self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
                         self->OnAccept(ec, std::move(socket));
                       });
}

void TcpListener::OnAccept(const ErrorCode& ec, tcp::socket socket) {
  if (!Continues(ec, "tracker accept tcp failed")) return;
  TcpSession::Start(core_, std::move(socket));
  Next();
}

}  // namespace velmor::p2p
