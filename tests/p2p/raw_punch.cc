/*
 * Both ends of a TCP hole-punching probe for the NAT lab: an echo server that reports each
 * caller's source address, and a client that punches through to a peer in repeated attempts. Each
 * attempt binds the same local port three times with reuse: once for a listener that holds it,
 * once to ask the echo server for its public mapping, and once to dial the peer. The two sides
 * swap mappings through files named by side and attempt index in a shared folder. Fd closes every
 * descriptor these steps open when it goes out of scope.
 */
#include "raw_punch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace velmor::p2p::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closes its descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted so each descriptor is closed exactly once; -1 marks none.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<sockaddr_in> ParseAddr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1) return std::nullopt;
  int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

std::string AddrText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// A TCP socket on 0.0.0.0:`port` with address and port reuse, or -1.
int BindReuse(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEPORT lets the listener, the echo query and the dial bind one port at the same time.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects `fd` to `remote` within `timeoutMs`; an error text or "".
std::string ConnectBounded(int fd, const sockaddr_in& remote, int timeoutMs) {
  // Non-blocking so poll can bound the connect; the old flags come back only on success, and on
  // failure the caller's Fd closes the socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return std::strerror(errno);
  }
  pollfd p{fd, POLLOUT, 0};
  int ready = ::poll(&p, 1, timeoutMs);
  if (ready == 0) return "connect timeout";
  if (ready < 0) return std::strerror(errno);
  // After POLLOUT, SO_ERROR holds the outcome of the pending connect.
  int soError = 0;
  socklen_t len = sizeof soError;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) return std::strerror(soError);
  ::fcntl(fd, F_SETFL, flags);
  return "";
}

// Reads one line (without its line feed) within `timeoutMs`.
std::optional<std::string> ReadLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // One byte per read, so nothing past the line feed is consumed; the deadline covers the whole
  // line, and 256 bytes without a line feed counts as failure.
  while (line.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

bool WriteAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The public mapping of `port` as the echo server saw it.
std::optional<std::string> AskMapping(int port, const sockaddr_in& echo) {
  Fd fd(BindReuse(port));
  if (fd.get() < 0 || !ConnectBounded(fd.get(), echo, 3000).empty()) return std::nullopt;
  return ReadLine(fd.get(), 3000);
}

// The other side's mapping for attempt `i`, once its file is complete.
std::optional<std::string> WaitForPeer(const std::filesystem::path& file) {
  auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    std::string text;
    // good() after getline holds only when a line feed ended the line, so a file without a
    // complete line is polled again every 20 ms for up to 15 s.
    if (in && std::getline(in, text) && in.good()) return text;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// One attempt: an error text, or "" when a line went each way.
std::string Attempt(const RawPunchOptions& o, const sockaddr_in& echo, int i, long* ms) {
  *ms = 0;
  // Port 0 picks an ephemeral port; the listener keeps it bound while the echo query and the dial
  // reuse it.
  Fd listener(BindReuse(0));
  if (listener.get() < 0 || ::listen(listener.get(), 1) != 0) return "listen failed";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len);
  int port = ntohs(local.sin_port);

  auto mapping = AskMapping(port, echo);
  if (!mapping) return "no public mapping from echo";
  auto dir = std::filesystem::path(o.dir);
  auto own = dir / (o.name + "." + std::to_string(i));
  {
    // Written under a .tmp name and then renamed, so the other side never opens a half-written
    // file.
    std::ofstream out(own.string() + ".tmp");
    out << *mapping << "\n";
  }
  std::filesystem::rename(own.string() + ".tmp", own);
  auto peerText = WaitForPeer(dir / (o.peer + "." + std::to_string(i)));
  if (!peerText) return "no mapping from the other side";
  auto remote = ParseAddr(*peerText);
  if (!remote) return "bad mapping " + *peerText;

  // The clock starts here, so ms leaves out the echo query and the wait for the peer's file.
  auto start = Clock::now();
  // The dial goes out from the port whose mapping was published, so the router can reuse that
  // mapping.
  Fd conn(BindReuse(port));
  if (conn.get() < 0) return "bind for dial failed";
  std::string err = ConnectBounded(conn.get(), *remote, o.dialTimeoutMs);
  *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!err.empty()) return err;
  if (!WriteAll(conn.get(), "hello from " + o.name + "\n")) return "write failed";
  auto line = ReadLine(conn.get(), 3000);
  // The reply must be exactly the peer's greeting, with its line feed already stripped by
  // ReadLine.
  if (!line || *line != "hello from " + o.peer) return "no line from the other side";
  return "";
}

}  // namespace

int RunEcho(int port) {
  Fd listener(BindReuse(port));
  if (listener.get() < 0 || ::listen(listener.get(), 64) != 0) {
    std::fprintf(stderr, "echo: cannot listen on %d\n", port);
    return 1;
  }
  std::printf("ECHO listening port=%d\n", port);
  std::fflush(stdout);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A failed accept is retried; each accepted connection gets one line and is closed when Fd
    // leaves scope, and the loop never ends.
    Fd conn(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    WriteAll(conn.get(), AddrText(from) + "\n");
  }
}

int RunRawPunch(const RawPunchOptions& o) {
  auto echo = ParseAddr(o.echoAddr);
  if (!echo) {
    std::fprintf(stderr, "bad echo address %s\n", o.echoAddr.c_str());
    return 2;
  }
  int failures = 0;
  // The attempt index goes into the file names, so no attempt reads an earlier attempt's mapping.
  for (int i = 0; i < o.attempts; i++) {
    long ms = 0;
    std::string err = Attempt(o, *echo, i, &ms);
    if (err.empty()) {
      std::printf("PUNCH ok ms=%ld\n", ms);
    } else {
      failures++;
      std::printf("PUNCH fail error=%s ms=%ld\n", err.c_str(), ms);
    }
    std::fflush(stdout);
  }
  // 1 when any attempt failed; 2 is kept for a bad echo address.
  return failures == 0 ? 0 : 1;
}

}  // namespace velmor::p2p::lab
