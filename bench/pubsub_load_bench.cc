// A pubsub node under hostile load: its threads, descriptors and memory,
// and how fast a well-behaved peer still gets a publication through.
//
// This process runs the node N (a seed, on 127.0.0.1) and a well-behaved
// node W whose seed is N; W publishes, N's own subscription receives. A
// second process (this program started again with --attacker) opens
// --streams streams against N from --sources loopback addresses
// (127.0.0.2, 127.0.0.3, ...) and holds them: "held" streams introduce
// themselves, subscribe a topic of their own and never read; "abandoned"
// ones send nothing at all. The figures are this process's, so the
// attacker's own threads and sockets are not counted. Last, one stream
// subscribes and unsubscribes --topics distinct topics (topic churn).
//
//   pubsub_load_bench [--streams=1000] [--sources=20] [--mode=held|abandoned]
//                     [--publishes=200] [--topics=300000]
//
// Every datagram and connection stays on loopback; every wait is bounded
// and the attacker ends by itself after 120 s at most.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "pubsub/pubsub.h"

extern char** environ;

// c-ares, which gRPC uses to resolve host names, keeps a few bytes for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcares\n";
}

namespace velmor::pubsub {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAttackerLifetime = 120s;
constexpr auto kSettleLimit = 60s;

struct Flags {
  int streams = 1000;
  int sources = 20;
  std::string mode = "held";
  int publishes = 200;
  int topics = 300000;
};

// --- process figures ----------------------------------------------------

struct Figures {
  long threads = 0;
  long fds = 0;
  long rssKb = 0;
};

long StatusValue(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (::readdir(dir) != nullptr) n++;
  ::closedir(dir);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

Figures Now() {
  return {StatusValue("Threads"), OpenFds(), StatusValue("VmRSS")};
}

// Samples the figures every 20 ms and keeps the peak of each.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { Run(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  // The peaks since the last Reset, and starts over.
  Figures TakePeak() {
    std::lock_guard lock(mu_);
    Figures out = peak_;
    peak_ = Now();
    return out;
  }

 private:
  void Run() {
    while (!stop_) {
      Figures f = Now();
      {
        std::lock_guard lock(mu_);
        peak_.threads = std::max(peak_.threads, f.threads);
        peak_.fds = std::max(peak_.fds, f.fds);
        peak_.rssKb = std::max(peak_.rssKb, f.rssKb);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::mutex mu_;
  Figures peak_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- loopback connections from chosen addresses ---------------------------

std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& sourceIp, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIp.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return grpc::CreateInsecureChannelFromFd("127.0.0.1:" + std::to_string(port), fd);
}

// --- the attacker process -----------------------------------------------

// Opens the streams, reports "opened N" on stdout, and holds them until
// stdin closes or kAttackerLifetime passes.
int RunAttacker(int port, const Flags& flags) {
  struct Held {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<::proto::FPeer::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw;
  };
  std::vector<std::unique_ptr<Held>> held;
  int opened = 0;
  for (int i = 0; i < flags.streams; i++) {
    auto h = std::make_unique<Held>();
    h->channel = ChannelFrom("127.0.0." + std::to_string(2 + i % flags.sources), port);
    if (!h->channel) continue;
    h->stub = std::make_unique<::proto::FPeer::Stub>(h->channel);
    h->rw = h->stub->Pubsub(&h->context);
    if (flags.mode == "held") {
      std::string id = "attacker-" + std::to_string(i);
      h->rw->Write(NewMessage(::proto::ExchangePeerId, id, ""));
      h->rw->Write(NewMessage(::proto::Subscribe, id, "attack-" + std::to_string(i)));
    }
    held.push_back(std::move(h));
    opened++;
  }
  std::printf("opened %d\n", opened);
  std::fflush(stdout);
  pollfd pfd{0, POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kAttackerLifetime).count()));
  // The kernel closes every connection; no orderly gRPC shutdown needed.
  std::_Exit(0);
}

// Starts this program again as the attacker; its stdin and stdout are
// pipes to us.
struct Attacker {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

Attacker SpawnAttacker(int port, const Flags& flags) {
  Attacker a;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return a;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"pubsub_load_bench", "--attacker=" + std::to_string(port),
                                   "--streams=" + std::to_string(flags.streams),
                                   "--sources=" + std::to_string(flags.sources),
                                   "--mode=" + flags.mode};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&a.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    a.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  a.toChild = in[1];
  a.fromChild = out[0];
  return a;
}

// The attacker's "opened N" line, or -1 after `limit`.
int AwaitOpened(const Attacker& a, std::chrono::milliseconds limit) {
  std::string line;
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd pfd{a.fromChild, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c;
    if (::read(a.fromChild, &c, 1) != 1) return -1;
    if (c == '\n') return line.rfind("opened ", 0) == 0 ? std::stoi(line.substr(7)) : -1;
    line.push_back(c);
  }
  return -1;
}

void EndAttacker(Attacker& a) {
  if (a.pid < 0) return;
  ::close(a.toChild);
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (::waitpid(a.pid, nullptr, WNOHANG) == a.pid) break;
    std::this_thread::sleep_for(20ms);
  }
  if (::waitpid(a.pid, nullptr, WNOHANG) == 0) {
    ::kill(a.pid, SIGKILL);
    ::waitpid(a.pid, nullptr, 0);
  }
  ::close(a.fromChild);
  a.pid = -1;
}

// --- the well-behaved path ----------------------------------------------

// Receives N's publications and the one-way latency of each.
class Sink {
 public:
  void Arrived(const std::string& payload) {
    std::int64_t sent = 0;
    if (payload.size() < sizeof(sent)) return;
    std::memcpy(&sent, payload.data(), sizeof(sent));
    std::lock_guard lock(mu_);
    latencies_.push_back(Clock::now().time_since_epoch().count() - sent);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return latencies_.size() >= n; });
  }
  std::vector<std::int64_t> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(latencies_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> latencies_;  // guarded by mu_
};

struct Latency {
  int delivered = 0;
  double firstUs = 0, p50Us = 0, p99Us = 0, maxUs = 0;
};

// `count` publications from W, one in flight at a time (each waits up to
// 5 s for its arrival at N).
Latency MeasurePublishes(Pubsub& w, Sink& sink, int count, const base::Context& ctx) {
  sink.Take();
  std::string payload(256, 'p');
  for (int i = 0; i < count; i++) {
    std::int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(payload.data(), &now, sizeof(now));
    w.Publish(ctx, "load", payload);
    if (!sink.WaitFor(i + 1, 5000ms)) break;
  }
  auto got = sink.Take();
  Latency out;
  out.delivered = static_cast<int>(got.size());
  if (got.empty()) return out;
  out.firstUs = got.front() / 1e3;
  std::sort(got.begin(), got.end());
  auto at = [&](double q) { return got[static_cast<std::size_t>(q * (got.size() - 1))] / 1e3; };
  out.p50Us = at(0.5);
  out.p99Us = at(0.99);
  out.maxUs = got.back() / 1e3;
  return out;
}

// Polls `done` every 50 ms for `limit` at most.
template <typename Fn>
bool WaitUntil(Fn done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Waits until the node's open stream count stays put for a second.
void AwaitSteadyStreams(const PeerSvr& server) {
  std::size_t last = server.OpenStreams();
  auto steadySince = Clock::now();
  auto until = Clock::now() + kSettleLimit;
  while (Clock::now() < until && Clock::now() - steadySince < 1s) {
    std::this_thread::sleep_for(50ms);
    std::size_t now = server.OpenStreams();
    if (now != last) {
      last = now;
      steadySince = Clock::now();
    }
  }
}

void PrintFigures(const char* phase, const Figures& f) {
  std::printf("  %-34s threads %5ld   fds %5ld   rss %8.1f MiB\n", phase, f.threads, f.fds,
              f.rssKb / 1024.0);
}

void PrintLatency(const char* phase, const Latency& l, int asked) {
  std::printf("  %-34s delivered %d/%d   first %.0f us   p50 %.0f us   p99 %.0f us   max %.0f us\n",
              phase, l.delivered, asked, l.firstUs, l.p50Us, l.p99Us, l.maxUs);
}

// One stream that subscribes and unsubscribes `topics` distinct topics,
// 1000 at a time, reading every acknowledgement.
bool ChurnTopics(int port, int topics) {
  auto channel = ChannelFrom("127.0.0.1", port);
  if (!channel) return false;
  ::proto::FPeer::Stub stub(channel);
  grpc::ClientContext context;
  auto rw = stub.Pubsub(&context);
  Message in;
  rw->Write(NewMessage(::proto::ExchangePeerId, "churner", ""));
  if (!rw->Read(&in)) return false;
  constexpr int kBatch = 1000;
  for (int first = 0; first < topics; first += kBatch) {
    int last = std::min(topics, first + kBatch);
    for (auto op : {::proto::Subscribe, ::proto::Unsubscribe}) {
      for (int i = first; i < last; i++) {
        rw->Write(NewMessage(op, "churner", "churn-topic-" + std::to_string(i)));
      }
      for (int i = first; i < last; i++) {
        if (!rw->Read(&in)) return false;
      }
    }
  }
  rw->WritesDone();
  while (rw->Read(&in)) {
  }
  return rw->Finish().ok();
}

int Run(const Flags& flags) {
  // The nodes' info lines would drown the report.
  log::SetOutput({});
  auto ctx = log::NewContext(base::Context::Background());
  PubsubOptions options;
  options.discoveryEnable = false;
  auto [node, err] = NewPubsub("load-node-1", "127.0.0.1:0", {}, 0, options);
  if (err) {
    std::fprintf(stderr, "node: %s\n", err.Text().c_str());
    return 1;
  }
  node->Dial2SelfServer(ctx);
  int port = node->Server().Port();
  Sink sink;
  node->Subscribe(ctx, "load", [&sink](const Message& m) { sink.Arrived(m.data()); });
  auto [well, wellErr] =
      NewPubsub("well-behaved-1", "127.0.0.1:0", {"127.0.0.1:" + std::to_string(port)}, 0, options);
  if (wellErr) return 1;
  well->Dial2SelfServer(ctx);
  well->Dial2SeedPeer(ctx);

  std::printf("pubsub node under load: %d %s streams from %d loopback addresses\n", flags.streams,
              flags.mode.c_str(), flags.sources);
  std::printf("limits: %zu streams per address, %zu in all, %zu workers\n",
              options.server.streamsPerPeer, options.server.streams, options.server.workers);
  PeakSampler sampler;
  MeasurePublishes(*well, sink, 20, ctx);  // warm-up
  PrintFigures("idle", Now());
  PrintLatency("publish W -> N, idle", MeasurePublishes(*well, sink, flags.publishes, ctx),
               flags.publishes);
  std::size_t baseStreams = node->Server().OpenStreams();
  sampler.TakePeak();

  auto started = Clock::now();
  Attacker attacker = SpawnAttacker(port, flags);
  if (attacker.pid < 0) {
    std::fprintf(stderr, "cannot start the attacker\n");
    return 1;
  }
  int opened =
      AwaitOpened(attacker, std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit));
  AwaitSteadyStreams(node->Server());
  double openSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::size_t accepted = node->Server().OpenStreams() - baseStreams;
  std::printf("  attacker opened %d streams in %.1f s; node accepted %zu, refused %zu\n", opened,
              openSeconds, accepted, opened > 0 ? opened - accepted : 0);
  PrintFigures("while held, now", Now());
  PrintLatency("publish W -> N, while held", MeasurePublishes(*well, sink, flags.publishes, ctx),
               flags.publishes);
  PrintFigures("peak while opening and held", sampler.TakePeak());

  EndAttacker(attacker);
  bool released = WaitUntil([&] { return node->Server().OpenStreams() == baseStreams; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit));
  std::printf("  attacker gone: streams back to %zu (%s), topics %zu\n",
              node->Server().OpenStreams(), released ? "all released" : "NOT all released",
              node->Server().TopicCount());
  std::this_thread::sleep_for(1s);
  PrintFigures("after the attacker left", Now());

  if (flags.topics > 0) {
    Figures before = Now();
    sampler.TakePeak();
    started = Clock::now();
    bool ok = ChurnTopics(port, flags.topics);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("topic churn: %d topics subscribed and unsubscribed in %.1f s (%s)\n", flags.topics,
                seconds, ok ? "all acknowledged" : "FAILED");
    PrintFigures("before", before);
    PrintFigures("peak", sampler.TakePeak());
    PrintFigures("after", Now());
    std::printf("  topics left in the registry: %zu\n", node->Server().TopicCount());
  }
  node->Stop(ctx);
  well->Stop(ctx);
  return 0;
}

bool ParseFlag(const char* arg, const char* name, std::string& out) {
  std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = arg + n + 1;
  return true;
}

}  // namespace
}  // namespace velmor::pubsub

int main(int argc, char** argv) {
  using namespace velmor::pubsub;
  Flags flags;
  int attackerPort = 0;
  for (int i = 1; i < argc; i++) {
    std::string v;
    if (ParseFlag(argv[i], "--streams", v)) {
      flags.streams = std::stoi(v);
    } else if (ParseFlag(argv[i], "--sources", v)) {
      flags.sources = std::clamp(std::stoi(v), 1, 250);
    } else if (ParseFlag(argv[i], "--mode", v) && (v == "held" || v == "abandoned")) {
      flags.mode = v;
    } else if (ParseFlag(argv[i], "--publishes", v)) {
      flags.publishes = std::stoi(v);
    } else if (ParseFlag(argv[i], "--topics", v)) {
      flags.topics = std::stoi(v);
    } else if (ParseFlag(argv[i], "--attacker", v)) {
      attackerPort = std::stoi(v);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--streams=N] [--sources=N] [--mode=held|abandoned] "
                   "[--publishes=N] [--topics=N]\n",
                   argv[0]);
      return 2;
    }
  }
  // Both ends need a descriptor per connection.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (attackerPort > 0) return RunAttacker(attackerPort, flags);
  return Run(flags);
}
