// One overlay node for the LAN discovery test. It runs with the real
// discovery settings (broadcast on every local address), so it must only
// ever be started inside a network namespace made for the test.
//
//   pubsub_netns_node <peer id> <other peers expected> <stop file> <result file> [network key]
//
// With a network key (64 hex digits) the node is a member of that private
// network; without, of the open network.
// The node discovers its neighbours, publishes "hello" to the local-area
// peers until it has heard from all of them, then writes "OK ..." to the
// result file and keeps serving until the stop file exists. Exit code 0
// when everything was seen, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "log/log.h"
#include "member/credentials.h"
#include "member/network_key.h"
#include "pubsub/pubsub.h"

using namespace std::chrono_literals;

namespace pubsub = velmor::pubsub;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <peer id> <expected peers> <stop file> <result file> [network key]\n",
                 argv[0]);
    return 2;
  }
  const std::string id = argv[1];
  const std::size_t expected = std::stoul(argv[2]);
  const std::filesystem::path stopFile = argv[3];
  const std::string resultFile = argv[4];

  // A seed that does not exist keeps this node an ordinary one, so it also
  // pushes to the peers that dialled it.
  pubsub::PubsubOptions options;
  if (argc == 6) {
    auto [key, keyErr] = velmor::member::ParseNetworkKey(argv[5]);
    auto [creds, credsErr] =
        velmor::member::MakeCredentials(key, velmor::member::NewNodeKeyPem(), id);
    if (keyErr || credsErr) {
      std::fprintf(stderr, "bad network key\n");
      return 2;
    }
    options.credentials = std::move(creds);
  }
  auto [node, err] = pubsub::NewPubsub(id, ":14159", {"127.0.0.1:1"}, 12050, std::move(options));
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  auto ctx = velmor::log::NewContext(velmor::base::Context::Background());
  node->Dial2SelfServer(ctx);
  node->Dial2SeedPeer(ctx);

  std::mutex mu;
  std::set<std::string> heard;  // guarded by mu
  auto subscribeErr = node->Subscribe(ctx, "netns_hello", [&](const pubsub::Message& m) {
    std::lock_guard lock(mu);
    heard.insert(m.peerid());
  });
  if (subscribeErr) return 1;
  node->FindAndDial2LocalPeers(ctx);

  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(stopFile)) {
    auto peers = node->AllLocalAreaPeers();
    std::set<std::string> distinct(peers.begin(), peers.end());
    if (distinct.size() >= expected) {
      node->Publish2Category(ctx, "netns_hello", "hello from " + id, pubsub::kCategoryLocalArea);
    }
    std::set<std::string> heardNow;
    {
      std::lock_guard lock(mu);
      heardNow = heard;
    }
    if (!ok && distinct.size() >= expected && heardNow.size() >= expected) {
      ok = true;
      std::ofstream out(resultFile);
      out << "OK peers=";
      for (const auto& p : distinct) out << p << ",";
      out << " heard=";
      for (const auto& p : heardNow) out << p << ",";
      out << "\n";
    }
    std::this_thread::sleep_for(500ms);
  }
  node->Stop(ctx);
  return ok ? 0 : 1;
}
