// Helpers of the multi-node pubsub tests: a callback recorder, a raw
// protocol client, a log capture, a polling wait and process figures.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/test_util.h"
#include "log/log.h"
#include "log/test_util.h"
#include "pubsub/pubsub.h"

namespace velmor::pubsub::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; answers its last value.
inline bool WaitUntil(const std::function<bool()>& done,
                      base::Duration limit = std::chrono::seconds(20)) {
  return base::testing::Eventually(done, limit);
}

inline base::Context Ctx() {
  return log::NewContext(base::Context::Background());
}

inline PubsubOptions NoDiscovery() {
  PubsubOptions options;
  options.discoveryEnable = false;
  return options;
}

// A started node: server up, self client and seeds dialled.
inline std::unique_ptr<Pubsub> StartNode(const std::string& id, std::vector<std::string> seeds,
                                         const std::string& addr = "127.0.0.1:0",
                                         PubsubOptions options = NoDiscovery()) {
  auto [node, err] = NewPubsub(id, addr, std::move(seeds), 0, std::move(options));
  EXPECT_FALSE(err) << err.Text();
  if (!node) return nullptr;
  node->Dial2SelfServer(Ctx());
  node->Dial2SeedPeer(Ctx());
  return std::move(node);
}

// The node's server address over loopback.
inline std::string Loopback(const Pubsub& node) {
  return "127.0.0.1:" + std::to_string(node.Server().Port());
}

inline bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Time for messages that should not arrive to have had their chance.
inline void Settle() {
  std::this_thread::sleep_for(400ms);
}

// Records the publications a topic callback receives.
class Recorder {
 public:
  struct Got {
    std::string topic, from, data;
    std::vector<std::string> targets;
  };

  Callback Fn() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      got_.push_back({m.topic(),
                      m.peerid(),
                      m.data(),
                      {m.pubtargetpeers().begin(), m.pubtargetpeers().end()}});
    };
  }
  // How many publications carried `data`.
  int Count(const std::string& data) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(got_.begin(), got_.end(), [&](const Got& g) { return g.data == data; }));
  }
  int Total() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(got_.size());
  }
  bool WaitCount(const std::string& data, int n) const {
    return WaitUntil([&] { return Count(data) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Got> got_;  // guarded by mu_
};

// A channel over one TCP connection from `sourceIp` (any address of
// 127.0.0.0/8) to 127.0.0.1:`port`, so that one test can stand for many
// peers; null when the connection cannot be made.
inline std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& sourceIp, int port) {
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

// A figure of this process from /proc/self/status ("Threads", "VmRSS" in
// kB), or -1.
inline long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A bare protocol client: one stream to a node's server, messages sent as
// given, and everything received queued for the test.
class RawPeer {
 public:
  // `read` false leaves the stream unread (a stuck peer).
  explicit RawPeer(const std::string& addr, bool read = true)
      : RawPeer(NewPeerChannel(addr), read) {}
  RawPeer(std::shared_ptr<grpc::Channel> channel, bool read)
      : channel_(std::move(channel)), stub_(channel_) {
    rw_ = stub_.Pubsub(&context_);
    if (read) {
      reader_ = std::thread([this] {
        Message m;
        while (rw_->Read(&m)) {
          received_.Send(m);
          m = Message();
        }
        received_.Close();
      });
    }
  }
  ~RawPeer() {
    context_.TryCancel();
    if (reader_.joinable()) reader_.join();
    if (!finished_) rw_->Finish();
  }

  bool Send(const Message& m) {
    std::lock_guard lock(writeMu_);
    return rw_->Write(m);
  }
  // The next message received within `limit`, or nullopt.
  std::optional<Message> Next(base::Duration limit = std::chrono::seconds(5)) {
    std::optional<Message> m;
    received_.RecvFor(m, limit);
    return m;
  }
  // Ends the stream the way a client does: half-close, then wait for the
  // server to end it.
  void Close() {
    {
      std::lock_guard lock(writeMu_);
      rw_->WritesDone();
    }
    if (reader_.joinable()) reader_.join();
  }
  // The status the server ended the stream with; waits for that end.
  grpc::Status EndStatus() {
    if (reader_.joinable()) reader_.join();
    finished_ = true;
    return rw_->Finish();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  ::proto::FPeer::Stub stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  std::mutex writeMu_;
  std::thread reader_;
  bool finished_ = false;
  base::Chan<Message> received_{1024};
};

// Keeps every log line of the process while it lives; Wait polls for a
// line containing every one of `parts`.
class LogCapture : public log::testing::LogCapture {
 public:
  bool Wait(std::initializer_list<std::string_view> parts) const {
    return WaitUntil([&] { return Count(parts) > 0; });
  }
};

}  // namespace velmor::pubsub::testing
