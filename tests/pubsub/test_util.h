// Helpers of the multi-node pubsub tests: a callback recorder, a raw
// protocol client, a log capture and a polling wait.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::pubsub::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; answers its last value.
inline bool WaitUntil(const std::function<bool()>& done,
                      base::Duration limit = std::chrono::seconds(20)) {
  auto until = base::Now() + limit;
  while (!done()) {
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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

// A bare protocol client: one stream to a node's server, messages sent as
// given, and everything received queued for the test.
class RawPeer {
 public:
  // `read` false leaves the stream unread (a stuck peer).
  explicit RawPeer(const std::string& addr, bool read = true)
      : channel_(NewPeerChannel(addr)), stub_(channel_) {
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
    rw_->Finish();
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

 private:
  std::shared_ptr<grpc::Channel> channel_;
  ::proto::FPeer::Stub stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  std::mutex writeMu_;
  std::thread reader_;
  base::Chan<Message> received_{1024};
};

// Keeps every log line of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput({[this](const log::Entry&, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return std::pair<std::size_t, base::Error>(line.size(), {});
    }});
  }
  ~LogCapture() { log::SetOutput({log::Console}); }
  // Lines containing every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return l.find(p) != std::string::npos; });
    }));
  }
  bool Wait(std::initializer_list<std::string_view> parts) const {
    return WaitUntil([&] { return Count(parts) > 0; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace velmor::pubsub::testing
