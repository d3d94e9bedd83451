// One tracker's figures: UDP requests answered per second over loopback
// (a client sends a request and waits for its answer, one at a time), open
// and with a network key, and the resident memory of the process once the
// records hold 100,000 peers. The anchor is a bare UDP echo on loopback.
//
//   cmake --build build-opt --target tracker_bench && build-opt/bench/tracker_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/node_clock.h"
#include "io/runtime.h"
#include "log/log.h"
#include "p2p/tracker_message.h"
#include "p2p/tracker_server.h"

namespace velmor::p2p {
namespace {

// VmRSS of this process in KiB, from /proc/self/status.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_TrackerUdpAnswers(benchmark::State& state) {
  log::SetOutput({});
  const std::string key = state.range(0) ? std::string(32, 'k') : "";
  TrackerOptions options;
  options.runtime = io::Runtime::Start({.threads = 2});
  options.listenAddr = "127.0.0.1";
  options.udpPort = 0;
  options.tcpPort = 0;
  options.macKey = key;
  Tracker tracker(options);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread runner([&tracker, ctx = ctx] { tracker.Run(ctx); });
  while (tracker.UdpPort() == 0) std::this_thread::yield();

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval bound{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(tracker.UdpPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char answer[2048];
  std::string request;
  for (auto _ : state) {
    // A fresh request id each time, as queries make them.
    request = MarshalMessage(kTrackerRequest, TrackerRequest{makeGUID(), "bench-a", "bench-b"}).first;
    if (!key.empty()) request = SealTrackerMessage(key, request);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::recv(fd, answer, sizeof answer, 0) <= 0) {
      state.SkipWithError("no answer within 2 s");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  cancel();
  runner.join();
  options.runtime->Stop();
}
BENCHMARK(BM_TrackerUdpAnswers)->ArgName("key")->Arg(0)->Arg(1)->UseRealTime();

// The anchor: a bare UDP echo on loopback (one thread, recvfrom/sendto),
// asked the same way with a request of the same size.
void BM_BareUdpEcho(benchmark::State& state) {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);
  timeval tick{0, 100000};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) ::sendto(server, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval bound{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request =
      MarshalMessage(kTrackerRequest, TrackerRequest{makeGUID(), "bench-a", "bench-b"}).first;
  char answer[2048];
  for (auto _ : state) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    if (::recv(fd, answer, sizeof answer, 0) <= 0) {
      state.SkipWithError("no echo within 2 s");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  echo.join();
  ::close(fd);
  ::close(server);
}
BENCHMARK(BM_BareUdpEcho)->UseRealTime();

void BM_TrackerMemory100kRecords(benchmark::State& state) {
  constexpr int kRecords = 100000;
  for (auto _ : state) {
    long before = ResidentKiB();
    TrackerLimits limits;
    limits.records = kRecords;
    auto book = std::make_unique<TrackerBook>(base::RealClock(), limits);
    for (int i = 0; i < kRecords; i++) {
      // Peer ids are UUID texts; sources spread over many hosts, as
      // behind many NATs.
      std::string source = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                           "." + std::to_string(i % 256) + ":" + std::to_string(40000 + i % 20000);
      book->Handle(TrackerRequest{"", makeGUID(), "wanted"}, source);
    }
    long after = ResidentKiB();
    state.counters["records"] = static_cast<double>(book->Size());
    state.counters["rss_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["book_MiB"] = static_cast<double>(after - before) / 1024.0;
    state.counters["bytes_per_record"] = static_cast<double>(after - before) * 1024.0 / kRecords;
  }
}
BENCHMARK(BM_TrackerMemory100kRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::p2p

BENCHMARK_MAIN();
