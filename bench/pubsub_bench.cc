// Throughput and latency of the pubsub overlay next to bare gRPC.
//
// Overlay: three nodes in one process on 127.0.0.1 (a seed S without
// seeds, a publisher P and a subscriber Q that both name S as their seed);
// P publishes, S forwards, Q's callback receives. It runs twice: on the
// open network (plain connections) and as members of a private network
// (mutual TLS on each hop), so their ratio is what membership costs; the
// echo runs both ways too, for what TLS costs gRPC itself. Echo: one bidirectional
// FPeer stream to a minimal server that writes every PubsubData back.
// Both paths cross two gRPC hops, so their ratio is what the overlay's
// routing, queues and callbacks cost.
//
// Every payload starts with its send time (steady clock, nanoseconds), so
// the receiver measures its latency: P to Q for the overlay, the round
// trip back to the client for the echo (two hops either way). "Batch"
// runs publish kBatch messages back to back and wait for all of them
// (throughput, latency under load); "PingPong" runs keep one message in
// flight (idle latency). "TargetBatch" publishes to the subscriber as its one
// target, as a relayed file transfer sends its chunks (the publisher's own
// server is then left out of the route).
//
// The nodes log at debug level, as a node in dev mode does (every line is
// formatted, then dropped); with PUBSUB_BENCH_LOG=info they log at info
// level, as a node in any other run mode does.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "member/credentials.h"
#include "member/network_key.h"
#include "pubsub/grpc_caller.h"
#include "pubsub/message.h"
#include "pubsub/pubsub.h"
#include "pubsub/transport_security.h"

// c-ares, which gRPC uses to resolve host names, keeps a few bytes for the
// life of the process; gRPC threads still alive at exit keep OpenSSL's
// per-thread error state (allocated in libcrypto, whose frames the leak
// checker cannot unwind).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcares\nleak:CRYPTO_zalloc\n";
}

namespace velmor::pubsub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr char kTopic[] = "bench";
constexpr char kSubscriberId[] = "bench-sub001";
constexpr auto kWaitLimit = std::chrono::seconds(30);

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A payload of `size` bytes whose first 8 bytes are the send time.
void Stamp(std::string& payload) {
  std::int64_t now = NowNanos();
  std::memcpy(payload.data(), &now, sizeof(now));
}

// Counts arrivals and keeps their one-way latencies.
class Sink {
 public:
  void Arrived(std::string_view payload) {
    if (payload.size() < sizeof(std::int64_t)) return;
    std::int64_t sent = 0;
    std::memcpy(&sent, payload.data(), sizeof(sent));
    std::int64_t latency = NowNanos() - sent;
    std::lock_guard lock(mu_);
    latencies_.push_back(latency);
    cv_.notify_all();
  }
  // Waits until `n` messages arrived since Reset; false on timeout.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return latencies_.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return latencies_.size();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    latencies_.clear();
  }
  // Median and 99th percentile latency in microseconds of everything since Reset.
  std::pair<double, double> Percentiles() {
    std::lock_guard lock(mu_);
    if (latencies_.empty()) return {0, 0};
    std::vector<std::int64_t> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      return static_cast<double>(sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]) / 1e3;
    };
    return {at(0.5), at(0.99)};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> latencies_;  // guarded by mu_
};

base::Context Ctx() {
  return log::NewContext(base::Context::Background());
}

// A member's credentials in the benchmarks' private network.
member::CredentialsPtr BenchCredentials(const std::string& peerId) {
  const std::string networkKey(member::kNetworkKeyBytes, 'k');
  return member::MakeCredentials(networkKey, member::NewNodeKeyPem(), peerId).first;
}

// The three-node overlay, built once for every overlay benchmark: on the
// open network (plain connections) or as members of a private one (mutual
// TLS on every link).
class Overlay {
 public:
  static Overlay& Get(bool keyed) {
    // They live until exit: gRPC threads may still call in.
    static Overlay* open = new Overlay(false);
    static Overlay* privateNetwork = new Overlay(true);
    return keyed ? *privateNetwork : *open;
  }
  bool Ok() const { return ok_; }
  Sink& sink() { return sink_; }
  void Publish(std::string_view payload) { publisher_->Publish(ctx_, kTopic, payload); }
  void PublishToSubscriber(std::string_view payload) {
    publisher_->Publish2Target(ctx_, kTopic, payload, {kSubscriberId});
  }

 private:
  explicit Overlay(bool keyed) : ctx_(Ctx()), keyed_(keyed) {
    // The nodes' info lines would drown the benchmark's table.
    log::SetOutput({});
    if (const char* level = std::getenv("PUBSUB_BENCH_LOG"); level && std::string(level) == "info")
      log::StandardLogger().SetLevel(log::Level::kInfo);
    seed_ = Start("bench-seed01", {});
    if (!seed_) return;
    std::string seedAddr = "127.0.0.1:" + std::to_string(seed_->Server().Port());
    publisher_ = Start("bench-pub001", {seedAddr});
    subscriber_ = Start(kSubscriberId, {seedAddr});
    if (!publisher_ || !subscriber_) return;
    auto err =
        subscriber_->Subscribe(ctx_, kTopic, [this](const Message& m) { sink_.Arrived(m.data()); });
    if (err) return;
    // Subscribe waits for every acknowledgement, but check the route end to end.
    std::string probe(64, 'p');
    auto until = Clock::now() + kWaitLimit;
    while (sink_.Count() == 0 && Clock::now() < until) {
      Stamp(probe);
      publisher_->Publish(ctx_, kTopic, probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ok_ = sink_.Count() > 0;
  }

  std::unique_ptr<Pubsub> Start(const std::string& id, std::vector<std::string> seeds) {
    PubsubOptions options;
    options.discoveryEnable = false;
    if (keyed_) {
      options.credentials = BenchCredentials(id);
      if (!options.credentials) return nullptr;
    }
    auto [node, err] = NewPubsub(id, "127.0.0.1:0", std::move(seeds), 0, options);
    if (err || !node) return nullptr;
    node->Dial2SelfServer(ctx_);
    node->Dial2SeedPeer(ctx_);
    return std::move(node);
  }

  base::Context ctx_;
  const bool keyed_;
  Sink sink_;
  std::unique_ptr<Pubsub> seed_, publisher_, subscriber_;
  bool ok_ = false;
};

// A minimal FPeer server that writes every message straight back.
class EchoService final : public ::proto::FPeer::Service {
 public:
  grpc::Status Pubsub(grpc::ServerContext*,
                      grpc::ServerReaderWriter<Message, Message>* stream) override {
    Message m;
    while (stream->Read(&m)) {
      if (!stream->Write(m)) break;
    }
    return grpc::Status::OK;
  }
};

// The echo server and one client stream whose reader feeds a Sink.
class Echo {
 public:
  static Echo& Get(bool keyed) {
    // They live until exit, like the overlays.
    static Echo* open = new Echo(nullptr);
    static Echo* privateNetwork = new Echo(BenchCredentials("bench-echo01"));
    return keyed ? *privateNetwork : *open;
  }
  bool Ok() const { return ok_; }
  Sink& sink() { return sink_; }
  void Send(const Message& m) { rw_->Write(m); }

 private:
  explicit Echo(const member::CredentialsPtr& credentials) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ServerTransport(credentials), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) return;
    channel_ = NewPeerChannel("127.0.0.1:" + std::to_string(port), credentials);
    stub_ = std::make_unique<::proto::FPeer::Stub>(channel_);
    rw_ = stub_->Pubsub(&context_);
    reader_ = std::thread([this] {
      Message m;
      while (rw_->Read(&m)) sink_.Arrived(m.data());
    });
    ok_ = true;
  }

  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::proto::FPeer::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  std::thread reader_;
  Sink sink_;
  bool ok_ = false;
};

void Report(benchmark::State& state, Sink& sink, std::int64_t messages) {
  auto [p50, p99] = sink.Percentiles();
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * state.range(0));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  // 1 when every message arrived exactly once (more would mean duplicates).
  state.counters["delivered"] =
      messages ? static_cast<double>(sink.Count()) / static_cast<double>(messages) : 0;
}

// Whether a benchmark runs on a private network (its second argument is
// 1) or the open one (0); labels it so.
bool Keyed(benchmark::State& state) {
  bool keyed = state.range(1) != 0;
  state.SetLabel(keyed ? "keyed (mutual TLS)" : "open (plain)");
  return keyed;
}

// Publications per second through P -> S -> Q, kBatch in flight at a time,
// each one sent by `publish` (on `overlay`, with the payload).
template <typename Publish>
void RunOverlayBatch(benchmark::State& state, Publish publish) {
  Overlay& overlay = Overlay::Get(Keyed(state));
  if (!overlay.Ok()) return state.SkipWithError("overlay did not come up");
  std::string payload(state.range(0), 'x');
  overlay.sink().Reset();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stamp(payload);
      publish(overlay, payload);
    }
    sent += kBatch;
    if (!overlay.sink().WaitFor(sent)) return state.SkipWithError("publications were lost");
  }
  Report(state, overlay.sink(), sent);
}

void BM_OverlayBatch(benchmark::State& state) {
  RunOverlayBatch(state, [](Overlay& o, const std::string& p) { o.Publish(p); });
}

// The same batch, each publication targeted at Q.
void BM_OverlayTargetBatch(benchmark::State& state) {
  RunOverlayBatch(state, [](Overlay& o, const std::string& p) { o.PublishToSubscriber(p); });
}

// Idle one-way latency through P -> S -> Q, one publication in flight.
void BM_OverlayPingPong(benchmark::State& state) {
  Overlay& overlay = Overlay::Get(Keyed(state));
  if (!overlay.Ok()) return state.SkipWithError("overlay did not come up");
  std::string payload(state.range(0), 'x');
  overlay.sink().Reset();
  std::int64_t sent = 0;
  for (auto _ : state) {
    Stamp(payload);
    overlay.Publish(payload);
    if (!overlay.sink().WaitFor(++sent)) return state.SkipWithError("publication was lost");
  }
  Report(state, overlay.sink(), sent);
}

// The same batch over one bare gRPC echo stream.
void BM_GrpcEchoBatch(benchmark::State& state) {
  Echo& echo = Echo::Get(Keyed(state));
  if (!echo.Ok()) return state.SkipWithError("echo server did not come up");
  Message m;
  m.set_peerid("bench-pub001");
  m.set_topic(kTopic);
  m.set_operation(::proto::Publish);
  std::string payload(state.range(0), 'x');
  echo.sink().Reset();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stamp(payload);
      m.set_data(payload);
      echo.Send(m);
    }
    sent += kBatch;
    if (!echo.sink().WaitFor(sent)) return state.SkipWithError("echoes were lost");
  }
  Report(state, echo.sink(), sent);
}

// Idle round trip over the bare echo stream, one message in flight.
void BM_GrpcEchoPingPong(benchmark::State& state) {
  Echo& echo = Echo::Get(Keyed(state));
  if (!echo.Ok()) return state.SkipWithError("echo server did not come up");
  Message m;
  m.set_peerid("bench-pub001");
  m.set_topic(kTopic);
  m.set_operation(::proto::Publish);
  std::string payload(state.range(0), 'x');
  echo.sink().Reset();
  std::int64_t sent = 0;
  for (auto _ : state) {
    Stamp(payload);
    m.set_data(payload);
    echo.Send(m);
    if (!echo.sink().WaitFor(++sent)) return state.SkipWithError("echo was lost");
  }
  Report(state, echo.sink(), sent);
}

BENCHMARK(BM_OverlayBatch)
    ->ArgsProduct({{1024, 32 * 1024}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayTargetBatch)
    ->ArgsProduct({{1024, 32 * 1024}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcEchoBatch)
    ->ArgsProduct({{1024, 32 * 1024}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayPingPong)->ArgsProduct({{1024, 32 * 1024}, {0, 1}})->UseRealTime();
BENCHMARK(BM_GrpcEchoPingPong)->ArgsProduct({{1024, 32 * 1024}, {0, 1}})->UseRealTime();

}  // namespace
}  // namespace velmor::pubsub

BENCHMARK_MAIN();
