#include "http/server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>

#include "http/server_core.h"
#include "log/log.h"

namespace velmor::http {

namespace detail {
namespace {

using tcp = asio::ip::tcp;

// How often a full server looks for room to accept again.
constexpr auto kFullRetry = std::chrono::milliseconds(10);

// Accepts connections until the acceptor closes.
class Listener : public std::enable_shared_from_this<Listener> {
  using beast_error = boost::system::error_code;

 public:
  explicit Listener(std::shared_ptr<ServerCore> core)
      : core_(std::move(core)),
        strand_(core_->runtime->MakeStrand()),
        acceptor_(strand_),
        retry_(strand_) {}

  base::Error Listen(const std::string& address, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    beast_error ec;
    if (address.empty()) {
      endpoints.emplace_back(asio::ip::address_v6::any(), port);
      endpoints.emplace_back(asio::ip::address_v4::any(), port);
    } else {
      auto addr = asio::ip::make_address(address, ec);
      if (!ec) {
        endpoints.emplace_back(addr, port);
      } else {
        tcp::resolver resolver(core_->runtime->Io());
        auto results = resolver.resolve(address, std::to_string(port), ec);
        for (const auto& r : results) endpoints.push_back(r.endpoint());
      }
      if (endpoints.empty()) {
        return base::Errorf("listen tcp {}:{}: {}", address, port,
                            ec ? ec.message() : "no such host");
      }
    }
    for (const auto& ep : endpoints) {
      ec = TryListen(ep, address.empty());
      if (!ec) return {};
      // All interfaces: a machine without IPv6 still listens on IPv4.
      bool last = &ep == &endpoints.back();
      if (last || ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
    }
    return base::Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  }

  std::uint16_t Port() {
    beast_error ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

  void Accept() {
    acceptor_.async_accept(core_->runtime->MakeStrand(),
                           [self = shared_from_this()](beast_error ec, tcp::socket socket) {
                             self->OnAccept(ec, std::move(socket));
                           });
  }

  // Closes the acceptor on its strand, then marks the core's listener
  // closed.
  void Close() {
    asio::post(strand_, [self = shared_from_this()] {
      beast_error ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
      std::lock_guard lock(self->core_->mu);
      self->core_->listener_closed = true;
      self->core_->cv.notify_all();
    });
  }

 private:
  beast_error TryListen(const tcp::endpoint& ep, bool dual_stack) {
    beast_error ec;
    acceptor_.close(ec);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return ec;
    if (dual_stack && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  void OnAccept(beast_error ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      log::With({{"error", ec.message()}}).Warnf("http accept failed");
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](beast_error wec) {
        if (!wec) self->Accept();
      });
      return;
    }
    if (core_->Stopping()) return;
    StartHttpSession(core_, std::move(socket));
    AcceptWhenRoom();
  }

  // Accepts the next connection once fewer than `max_connections` are
  // open; until then new ones wait in the listen backlog.
  void AcceptWhenRoom() {
    if (!core_->Full()) return Accept();
    retry_.expires_after(kFullRetry);
    retry_.async_wait([self = shared_from_this()](beast_error ec) {
      if (!ec && self->acceptor_.is_open()) self->AcceptWhenRoom();
    });
  }

  std::shared_ptr<ServerCore> core_;  // first: the io_context outlives the acceptor
  io::Strand strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

}  // namespace

// What a started server runs: the listener, and the runtime when the
// server made its own.
struct ServerRuntime {
  std::shared_ptr<Listener> listener;
  io::RuntimePtr owned;  // null: the runtime is shared, others stop it
};

}  // namespace detail

namespace {

// Stop's wait for the listener and the connections to close once told
// to, and for an own runtime's threads to run dry.
constexpr auto kDrainBound = std::chrono::seconds(1);

// Makes the spool folder and removes parts a previous run left behind; a
// folder that cannot be made leaves file parts in memory.
void PrepareSpoolDir(std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::With({{"dir", dir}, {"error", ec.message()}})
        .Warnf("http spool folder unusable, form files stay in memory");
    dir.clear();
    return;
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    if (it->path().filename().string().rfind("part-", 0) == 0) fs::remove(it->path(), rec);
  }
}

base::Error LoadTls(detail::ServerCore& core) {
  namespace ssl = boost::asio::ssl;
  core.tls.emplace(ssl::context::tls_server);
  auto& ctx = *core.tls;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(core.settings.cert_file, ec);
  if (ec) return base::Errorf("load certificate {}: {}", core.settings.cert_file, ec.message());
  ctx.use_private_key_file(core.settings.key_file, ssl::context::pem, ec);
  if (ec) return base::Errorf("load private key {}: {}", core.settings.key_file, ec.message());
  return {};
}

}  // namespace

Server::Server(ServerSettings settings, Handler handler)
    : core_(std::make_shared<detail::ServerCore>(std::move(settings), std::move(handler))) {}

Server::~Server() {
  Stop();
}

void Server::SetWebSocketHandler(std::string path, WebSocketHandler handler) {
  core_->ws_handlers[std::move(path)] = std::move(handler);
}

void Server::AddHeadCheck(HeadCheck check) { core_->head_checks.push_back(std::move(check)); }

base::Error Server::Start() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->started) return base::Error("http: server already started");
    core_->started = true;
  }
  if (core_->settings.https) {
    if (auto err = LoadTls(*core_)) return err;
  }
  PrepareSpoolDir(core_->settings.spool_dir);
  auto runtime = std::make_unique<detail::ServerRuntime>();
  core_->runtime = core_->settings.runtime;
  if (!core_->runtime) {
    runtime->owned = io::Runtime::Start({.threads = core_->settings.io_threads, .name = "http"});
    core_->runtime = runtime->owned;
  }
  runtime->listener = std::make_shared<detail::Listener>(core_);
  if (auto err = runtime->listener->Listen(core_->settings.address, core_->settings.port)) {
    if (runtime->owned) runtime->owned->Stop(kDrainBound);
    return err;
  }
  runtime->listener->Accept();
  std::lock_guard lock(core_->mu);
  runtime_ = std::move(runtime);
  return {};
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(core_->mu);
  return runtime_ ? runtime_->listener->Port() : 0;
}

void Server::Stop() {
  std::unique_ptr<detail::ServerRuntime> runtime;
  {
    std::lock_guard lock(core_->mu);
    if (!runtime_ || core_->stopping) return;
    core_->stopping = true;
    runtime = std::move(runtime_);
  }
  runtime->listener->Close();
  for (auto& c : core_->Live()) c->CloseIfIdle();
  // Deferred answers are wanted now: their holders answer at once.
  core_->stop_cancel();
  // Requests in flight get their answers written, up to the bound.
  core_->requests.Close();
  core_->requests.WaitEmpty(core_->settings.stop_timeout);
  for (auto& c : core_->Live()) c->ForceClose();
  {
    // Every socket of this server closes on its strand; the runtime may
    // serve others and goes on.
    std::unique_lock lock(core_->mu);
    core_->cv.wait_for(lock, kDrainBound, [&] {
      return core_->listener_closed && core_->connections.empty();
    });
  }
  if (runtime->owned) runtime->owned->Stop(kDrainBound);
}

Handler RouterHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](Request& request, Response& response) {
    router->ServeHTTP(request, response);
  };
}

HeadCheck RouteCheck(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](const Request& head) -> HeadVerdict {
    bool announces_body =
        head.Header().Has("Transfer-Encoding") ||
        (head.Header().Has("Content-Length") && head.Header("Content-Length") != "0");
    if (!announces_body || router->MayServe(head)) return {};
    return {404, "404 page not found"};
  };
}

}  // namespace velmor::http
