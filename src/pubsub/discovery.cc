/*
 * Implements LAN discovery over UDP. Listen answers datagrams on one bound socket until it is
 * stopped. Discovery starts one FindOnIp thread per local address; each broadcasts a request and
 * feeds decoded answers into a hand-over channel, which is closed once every search ends. In the
 * keyed forms, the member datagram MAC functions wrap both the request and the answer. The
 * running_ wait group counts the listener and the passes, so Stop and the destructor wait for
 * them, and WaitReadable checks stop_ and ctx cancellation every 100 ms.
 */
#include "pubsub/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "env/random.h"
#include "log/log.h"
#include "member/datagram_mac.h"
#include "pubsub/addr.h"
#include "pubsub/message.h"

namespace velmor::pubsub {

namespace {

// The slice of a blocking wait after which stop requests are checked.
constexpr int kPollSliceMs = 100;

// Size of a keyed request, the nonce followed by its tag; this is the only size
// OpenDiscoveryRequest accepts.
constexpr std::size_t kKeyedRequestBytes = kDiscoveryNonceBytes + member::kMacBytes;
// The listener's buffer holds a plain request; a longer datagram fills it,
// so a read of exactly kKeyedRequestBytes means a datagram of that size.
static_assert(kKeyedRequestBytes < kDiscoveryRequest.size());

// How many answered request nonces a keyed listener remembers.
constexpr std::size_t kRecentNonces = 1024;

// The nonces of the keyed requests answered last, so that a captured
// request sent again (perhaps from a forged source address) is not
// answered again.
class RecentNonces {
 public:
  // False when `nonce` was answered lately; otherwise remembers it.
  bool Insert(std::string_view nonce) {
    // A nonce already in the set is a replay: nothing is remembered again and the caller drops the
    // request.
    if (!seen_.emplace(nonce).second) return false;
    order_.emplace_back(nonce);
    // The deque keeps insertion order, so the 1025th distinct nonce evicts the oldest from both
    // containers and the set stays at 1024.
    if (order_.size() > kRecentNonces) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::set<std::string, std::less<>> seen_;
  std::deque<std::string> order_;
};

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Closes a socket descriptor when it leaves scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Answers errno of close (0 on success).
  int Close() {
    // A second Close is a no-op, so the destructor's Close after an explicit one does nothing.
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    // errno is read right after close, before another call can change it.
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::optional<sockaddr_in> Ipv4Addr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted IPv4 text parses; a hostname or IPv6 text gives nullopt.
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

std::string AddrText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(sa.sin_port));
}

std::string IpText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
  return buf;
}

// Waits until `fd` is readable, the deadline passes or a stop is asked:
// 1 readable, 0 deadline, -1 stopped.
template <typename StopFn>
int WaitReadable(int fd, base::TimePoint deadline, StopFn stopping) {
  while (true) {
    if (stopping()) return -1;
    auto now = base::Now();
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, POLLIN, 0};
    // Each poll lasts at most 100 ms, so stop requests are noticed within one slice. The +1 rounds
    // up the truncated remainder, so the loop does not spin on 0 ms polls just before the
    // deadline.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left + 1, kPollSliceMs)));
    if (rc > 0) return 1;
    // On a timeout (rc 0) or EINTR, the loop checks stop and the deadline again.
    if (rc < 0 && errno != EINTR) return 1;  // let the read report the error
  }
}

// The first IPv4 (else any) address `host` resolves to, as text.
std::pair<std::string, base::Error> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {"", base::Errorf("lookup {}: {}", host, ::gai_strerror(rc))};
  std::string v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && v4.empty()) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf,
                  sizeof(buf));
      v4 = buf;
    } else if (ai->ai_family == AF_INET6 && v6.empty()) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                  sizeof(buf));
      v6 = buf;
    }
  }
  ::freeaddrinfo(res);
  // IPv4 wins over IPv6 regardless of order: an IPv6 text is used only when no IPv4 address came
  // back.
  return {v4.empty() ? v6 : v4, {}};
}

}  // namespace

std::string SealDiscoveryRequest(std::string_view key, std::string_view nonce) {
  // The nonce travels in clear ahead of its tag, so a listener can recompute the tag.
  return std::string(nonce) + member::DatagramMac(key, kDiscoveryRequestLabel, nonce);
}

std::optional<std::string_view> OpenDiscoveryRequest(std::string_view key,
                                                     std::string_view datagram) {
  // Any other size, the 57-byte plain request included, is not a keyed request.
  if (datagram.size() != kKeyedRequestBytes) return std::nullopt;
  auto nonce = datagram.substr(0, kDiscoveryNonceBytes);
  if (!member::DatagramMacValid(key, kDiscoveryRequestLabel, nonce,
                                datagram.substr(kDiscoveryNonceBytes))) {
    return std::nullopt;
  }
  return nonce;
}

std::string SealDiscoveryAnswer(std::string_view key, std::string_view nonce,
                                std::string_view json) {
  return member::SealDatagram(key, kDiscoveryAnswerLabel, json, nonce);
}

std::optional<std::string_view> OpenDiscoveryAnswer(std::string_view key, std::string_view nonce,
                                                    std::string_view datagram) {
  return member::OpenDatagram(key, kDiscoveryAnswerLabel, datagram, nonce);
}

std::string EncodeDiscoveryResponse(const DiscoveryResponse& resp) {
  nlohmann::ordered_json j;
  j["PeerId"] = resp.PeerId;
  // The array is created before any push, so an empty list encodes as [] rather than null.
  j["GrpcServerAddrs"] = nlohmann::ordered_json::array();
  for (const auto& addr : resp.GrpcServerAddrs) j["GrpcServerAddrs"].push_back(addr);
  // ordered_json keeps PeerId before GrpcServerAddrs, dump(-1) is compact, and the replace handler
  // substitutes invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::pair<DiscoveryResponse, base::Error> DecodeDiscoveryResponse(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {{}, base::Error("invalid JSON")};
  if (!j.is_object()) return {{}, base::Error("answer is not a JSON object")};
  DiscoveryResponse resp;
  // Keys are folded to lower case, so "peerid" and "PEERID" both set PeerId; a null value leaves
  // its field empty.
  for (const auto& [key, value] : j.items()) {
    std::string lower = base::AsciiLower(key);
    if (lower == "peerid") {
      if (value.is_null()) continue;
      if (!value.is_string()) return {{}, base::Error("PeerId is not a string")};
      resp.PeerId = value.get<std::string>();
    } else if (lower == "grpcserveraddrs") {
      if (value.is_null()) continue;
      if (!value.is_array()) return {{}, base::Error("GrpcServerAddrs is not an array")};
      // clear() makes a repeated key replace the list rather than extend it.
      resp.GrpcServerAddrs.clear();
      for (const auto& addr : value) {
        if (!addr.is_string()) return {{}, base::Error("GrpcServerAddrs holds a non-string")};
        resp.GrpcServerAddrs.push_back(addr.get<std::string>());
      }
    }
  }
  return {std::move(resp), {}};
}

std::pair<std::vector<std::string>, base::Error> InterfaceIPv4s() {
  ifaddrs* list = nullptr;
  // On failure the list is empty and the error is errno's text.
  if (::getifaddrs(&list) != 0) return {{}, base::Error(ErrnoText(errno))};
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Entries without an address or with a non-IPv4 one are skipped; loopback is kept.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(IpText(*reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)));
  }
  ::freeifaddrs(list);
  return {std::move(out), {}};
}

DiscoveryHost::DiscoveryHost(std::string peerId, int port, const std::string& svrAddr,
                             DiscoveryOptions options)
    : prefix_(LogPrefix(peerId)), port_(port), options_(std::move(options)) {
  resp_.PeerId = std::move(peerId);
  std::vector<std::string> ips;
  // Given addresses replace the interface scan. If the scan fails, the set stays empty and the
  // error is only logged.
  if (options_.localIps) {
    ips = *options_.localIps;
  } else {
    base::Error err;
    std::tie(ips, err) = InterfaceIPv4s();
    if (err) log::With({{"error", err}}).Errorf("find network interfaces failed");
  }
  for (const auto& ip : ips) {
    log::Debugf("find IP: {}", ip);
    localIps_.insert(ip);
  }
  // BuildResponse needs localIps_ filled first, for the every-address case.
  BuildResponse(svrAddr);
}

DiscoveryHost::~DiscoveryHost() {
  Stop();
}

void DiscoveryHost::BuildResponse(const std::string& svrAddr) {
  auto hp = SplitHostPort(svrAddr);
  std::string ip;
  base::Error err;
  if (!hp) {
    err = base::Errorf("address {}: missing port in address", svrAddr);
  } else if (!hp->host.empty()) {
    std::tie(ip, err) = ResolveHost(hp->host);
  }
  // On a bad or unresolvable address the response is left empty: respData_ stays the empty string
  // and GrpcServerAddrs lists nothing.
  if (err) {
    log::With({{"error", err}}).Errorf("{}, genResponse resolve IP addr failed", prefix_);
    return;
  }
  log::Debugf("rawAddr IP:{}", ip);
  // An unspecified address ("", 0.0.0.0, ::) cannot be dialled from another
  // machine: announce every local address instead.
  if (ip.size() > 6 && !IsUnspecifiedHost(ip)) {
    resp_.GrpcServerAddrs.push_back(JoinHostPort(ip, hp->port));
  } else {
    for (const auto& local : localIps_) {
      if (local != "127.0.0.1") resp_.GrpcServerAddrs.push_back(JoinHostPort(local, hp->port));
    }
  }
  respData_ = EncodeDiscoveryResponse(resp_);
}

void DiscoveryHost::Stop() {
  // WaitReadable polls stop_ every slice, so the listener and the passes end within about 100 ms;
  // running_.Wait then blocks until each has called Done.
  stop_ = true;
  running_.Wait();
}

base::Error DiscoveryHost::Listen(const base::Context& ctx) {
  // listenIp must be dotted IPv4; a hostname fails here, before any socket is made.
  auto addr = Ipv4Addr(options_.listenIp, port_);
  if (!addr) {
    return base::Errorf("{}, discovery server listen at port {} failed: {}", prefix_, port_,
                        "bad listen address " + options_.listenIp);
  }
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0 || ::bind(sock.fd(), reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Errorf("{}, discovery server listen at port {} failed: {}", prefix_, port_,
                        ErrnoText(errno));
  }
  // Counted only after the bind succeeded, so a failed Listen leaves nothing for Stop to wait on.
  // The guard below calls Done on every return.
  running_.Add();
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{running_};
  const bool keyed = !options_.macKey.empty();
  RecentNonces answered;

  while (true) {
    // With no deadline, WaitReadable returns only 1 or -1; -1 means stop or cancellation and ends
    // Listen without error.
    if (WaitReadable(sock.fd(), base::TimePoint::max(), [&] { return Stopping(ctx); }) < 0) {
      return {};
    }
    // The buffer is exactly the plain request's size. A longer datagram is cut to 57 bytes and can
    // still match; a shorter one leaves zero bytes that make the comparison fail.
    char buf[kDiscoveryRequest.size()] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n =
        ::recvfrom(sock.fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    base::Error readErr = n < 0 ? base::Error(ErrnoText(errno)) : base::Error();
    std::string_view msg(buf, sizeof(buf));
    log::C(ctx, {{"remoteAddr", AddrText(from)},
                 {"error", readErr},
                 {"size", static_cast<long long>(n)},
                 {"msg", std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)}})
        .Debugf("{}, DiscoveryHost read message", prefix_);
    if (readErr) {
      log::C(ctx, {{"error", readErr}})
          .Infof("{}, DiscoveryHost read message error and exit", prefix_);
      return {};
    }
    // A request whose source IP is one of this node's own addresses gets no answer; this covers
    // the node's own broadcast too.
    if (localIps_.count(IpText(from)) > 0) continue;  // a node does not answer itself
    std::optional<std::string_view> nonce;
    if (keyed) nonce = OpenDiscoveryRequest(options_.macKey, msg.substr(0, n));
    // Keyed: only the n bytes read count, and they must be exactly a nonce plus a valid tag.
    // Plain: all 57 buffer bytes must equal the request text.
    if (keyed ? !nonce : msg != kDiscoveryRequest) {
      log::C(ctx).Debugf("{}, DiscoveryHost read bad secret signal", prefix_);
      continue;
    }
    std::string answer = respData_;
    if (keyed) {
      // The nonce is recorded before the size check, so a request dropped for a long answer still
      // counts as answered.
      if (!answered.Insert(*nonce)) {
        log::C(ctx).Debugf("{}, DiscoveryHost read a request already answered", prefix_);
        continue;
      }
      // A keyed requester reads at most 256 JSON bytes after the tag, so it would discard a longer
      // answer anyway.
      if (respData_.size() > kDiscoveryAnswerLimit) {
        log::C(ctx, {{"size", static_cast<long long>(respData_.size())}})
            .Debugf("{}, DiscoveryHost answer too long to send", prefix_);
        continue;
      }
      answer = SealDiscoveryAnswer(options_.macKey, *nonce, respData_);
    }
    // The answer goes back to the request's source address and port; a send failure is only
    // logged.
    ssize_t sent = ::sendto(sock.fd(), answer.data(), answer.size(), 0,
                            reinterpret_cast<sockaddr*>(&from), fromLen);
    log::C(ctx, {{"remoteAddr", AddrText(from)},
                 {"size", static_cast<long long>(sent)},
                 {"error", sent < 0 ? base::Error(ErrnoText(errno)) : base::Error()},
                 {"msg", respData_}})
        .Debugf("{}, DiscoveryHost write message", prefix_);
  }
}

std::shared_ptr<base::Chan<DiscoveryResponse>> DiscoveryHost::Discovery(const base::Context& ctx) {
  // Capacity 0: each answer is handed over only when the consumer receives it.
  auto out = std::make_shared<base::Chan<DiscoveryResponse>>(0);
  // Raised before the thread starts, so a Stop right after Discovery waits for this pass.
  running_.Add();
  base::Spawn([this, out, ctx] {
    base::WaitGroup searches;
    // One search thread per local address, each sending from its own socket bound to that address.
    for (const auto& ip : localIps_) {
      searches.Add();
      base::Spawn([this, ip, out, ctx, &searches] {
        FindOnIp(ip, out, ctx);
        searches.Done();
      });
    }
    // The channel is closed only after every search ends, so the consumer reads until Recv reports
    // the close; running_ drops after that.
    searches.Wait();
    out->Close();
    log::C(ctx).Infof("discovery local area peer done.");
    running_.Done();
  });
  return out;
}

void DiscoveryHost::FindOnIp(const std::string& localIp,
                             const std::shared_ptr<base::Chan<DiscoveryResponse>>& out,
                             const base::Context& ctx) {
  auto local = Ipv4Addr(localIp, 0);
  // Both texts must be dotted IPv4. An address that is not this machine's fails the bind, which
  // ends this search alone.
  auto target = Ipv4Addr(options_.broadcastIp, port_);
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  const bool keyed = !options_.macKey.empty();
  std::string nonce;  // this socket's, in the keyed forms
  std::string request(kDiscoveryRequest);
  base::Error err;
  if (!local || !target) {
    err = base::Errorf("bad address {} or {}", localIp, options_.broadcastIp);
  } else if (sock.fd() < 0 ||
             ::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
             ::bind(sock.fd(), reinterpret_cast<sockaddr*>(&*local), sizeof(*local)) != 0) {
    err = base::Error(ErrnoText(errno));
  } else if (keyed) {
    // Each search makes its own nonce, so an answer is accepted only on the socket whose request
    // it answers.
    std::tie(nonce, err) = env::GetRandomString(kDiscoveryNonceBytes);
    request = SealDiscoveryRequest(options_.macKey, nonce);
  }
  if (err) {
    log::C(ctx, {{"localAddr", localIp}, {"error", err}}).Warnf("{}, findOnIP failed", prefix_);
    return;
  }
  // The deadline counts from before the send and bounds both the waits and the hand-over to the
  // consumer.
  auto deadline = base::Now() + options_.passWait;

  // Exactly one request per search. A failed send is only logged, and the loop then waits out the
  // deadline.
  ssize_t sent = ::sendto(sock.fd(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr*>(&*target), sizeof(*target));
  log::C(ctx, {{"localAddr", localIp},
               {"size", static_cast<long long>(sent)},
               {"error", sent < 0 ? base::Error(ErrnoText(errno)) : base::Error()},
               {"msg", request}})
      .Debugf("{}, findOnIP send discovery message", prefix_);

  // A keyed answer carries its tag in front of the JSON.
  const std::size_t limit = kDiscoveryAnswerLimit + (keyed ? member::kMacBytes : 0);
  while (true) {
    int ready = WaitReadable(sock.fd(), deadline, [&] { return Stopping(ctx); });
    base::Error readErr;
    // Sized for the keyed limit (256 plus the tag), so either form's limit fits.
    char buf[kDiscoveryAnswerLimit + member::kMacBytes] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = -1;
    // A timeout and a stop become read errors, which are the only ways out of the loop.
    if (ready == 0) {
      readErr = base::Error("i/o timeout");
    } else if (ready < 0) {
      readErr = base::Error("discovery stopped");
    } else {
      // MSG_TRUNC answers the datagram's full length, so an oversize
      // answer is recognised instead of being parsed in part.
      n = ::recvfrom(sock.fd(), buf, limit, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                     &fromLen);
      if (n < 0) readErr = base::Error(ErrnoText(errno));
    }
    // For a truncated datagram, n exceeds what was copied, so the copy is clamped to the limit; a
    // failed read keeps n at -1 and copies nothing.
    std::string data(buf, std::clamp<ssize_t>(n, 0, static_cast<ssize_t>(limit)));
    log::C(ctx, {{"localAddr", localIp},
                 {"remoteAddr", readErr ? std::string("<nil>") : AddrText(from)},
                 {"error", readErr},
                 {"size", static_cast<long long>(n)},
                 {"msg", data}})
        .Debugf("{}, findOnIP read message", prefix_);
    if (readErr) {
      log::C(ctx, {{"localAddr", localIp}, {"error", readErr}})
          .Infof("{}, findOnIP read message error and exit", prefix_);
      break;
    }
    log::C(ctx, {{"localAddr", localIp}, {"data", data}}).Debugf("{}, findOnIP read data", prefix_);
    // Example, plain form: a 300-byte answer gives n = 300 > 256, so it is dropped with an error
    // instead of having its first 256 bytes decoded.
    const bool tooLong = n > static_cast<ssize_t>(limit);
    std::string_view json = data;
    if (keyed) {
      // Members send no oversize answer, so one is dropped like a stranger's.
      auto opened = tooLong ? std::nullopt : OpenDiscoveryAnswer(options_.macKey, nonce, data);
      if (!opened) {
        log::C(ctx, {{"localAddr", localIp}, {"remoteAddr", AddrText(from)}})
            .Debugf("{}, findOnIP drop answer without a valid tag", prefix_);
        continue;
      }
      json = *opened;
    }
    auto [resp, decodeErr] =
        tooLong ? std::pair(DiscoveryResponse{}, base::Errorf("answer of {} bytes is too long", n))
                : DecodeDiscoveryResponse(json);
    if (decodeErr) {
      log::C(ctx, {{"localAddr", localIp}, {"error", decodeErr}})
          .Errorf("{}, findOnIP unmarshal data to Response failed", prefix_);
      continue;
    }
    // The consumer's pace counts against this address's deadline.
    out->SendUntil(std::move(resp), deadline);
  }
  // Close is called explicitly so its error can be logged; the destructor's later Close does
  // nothing.
  if (int closeErr = sock.Close(); closeErr != 0) {
    log::C(ctx, {{"localAddr", localIp}, {"error", ErrnoText(closeErr)}})
        .Warnf("{}, findOnIP close connection failed", prefix_);
  }
  log::C(ctx, {{"localAddr", localIp}}).Debugf("{}, findOnIP close connection", prefix_);
}

}  // namespace velmor::pubsub
