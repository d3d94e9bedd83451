/*
 * Tests PeerConns with FakeConn, a connection that only answers the ids it was built with: Write
 * reports everything written and Read always fails. The cases check filing and removal per peer,
 * both bounds, and room freed by a removal. A last case checks that counts stay consistent under
 * concurrent adds, reads and removes.
 */
#include "transfer/peer_conns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmor::transfer {
namespace {

// A connection that only knows its ids.
class FakeConn : public Conn {
 public:
  FakeConn(std::string remote, std::string id) : remote_(std::move(remote)), id_(std::move(id)) {}
  base::Error Close() override { return base::Error(); }
  std::string ConnId() override { return id_; }
  void Listen(const base::Context&, Handler) override {}
  std::string LocalPeerId() override { return "local"; }
  std::string RemotePeerId() override { return remote_; }
  std::pair<std::size_t, base::Error> Read(std::span<char>) override {
    return {0, base::Error("not readable")};
  }
  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    return {data.size(), base::Error()};
  }

 private:
  std::string remote_;
  std::string id_;
};

ConnPtr MakeConn(const std::string& remote, const std::string& id) {
  return std::make_shared<FakeConn>(remote, id);
}

// GetConns has no fixed order, so the ids are sorted before comparing.
std::vector<std::string> Ids(const std::vector<ConnPtr>& conns) {
  std::vector<std::string> ids;
  for (const auto& c : conns) ids.push_back(c->ConnId());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(PeerConnsTest, FilesConnectionsByPeerAndRemovesEmptyPeers) {
  PeerConns conns;
  EXPECT_TRUE(conns.GetConns("nobody").empty());

  auto a1 = MakeConn("A", "1");
  EXPECT_TRUE(conns.Add(a1));
  EXPECT_TRUE(conns.Add(MakeConn("A", "2")));
  EXPECT_TRUE(conns.Add(MakeConn("B", "1")));
  EXPECT_TRUE(conns.Add(a1));  // already filed: no second entry
  EXPECT_EQ(conns.Size(), 3u);
  EXPECT_EQ(Ids(conns.GetConns("A")), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Ids(conns.GetConns("B")), (std::vector<std::string>{"1"}));

  conns.Remove("A", "1");
  EXPECT_EQ(Ids(conns.GetConns("A")), (std::vector<std::string>{"2"}));
  conns.Remove("A", "missing");
  conns.Remove("nobody", "1");
  EXPECT_EQ(conns.Size(), 2u);

  conns.Remove("A", "2");
  EXPECT_TRUE(conns.GetConns("A").empty());
  EXPECT_EQ(Ids(conns.GetConns("B")), (std::vector<std::string>{"1"}));
  EXPECT_EQ(conns.Size(), 1u);

  // A peer removed entirely can come back.
  EXPECT_TRUE(conns.Add(MakeConn("A", "3")));
  EXPECT_EQ(Ids(conns.GetConns("A")), (std::vector<std::string>{"3"}));
}

TEST(PeerConnsTest, RefusesConnectionsPastItsBounds) {
  // With bounds 2 and 3, A reaches 2 and A/3 is refused per peer. B/1 makes 3 in all, so C/1 is
  // refused by the total, and C's empty entry is dropped.
  PeerConns conns(/*maxPerPeer=*/2, /*maxTotal=*/3);
  EXPECT_TRUE(conns.Add(MakeConn("A", "1")));
  EXPECT_TRUE(conns.Add(MakeConn("A", "2")));
  EXPECT_FALSE(conns.Add(MakeConn("A", "3")));  // per peer
  EXPECT_TRUE(conns.Add(MakeConn("A", "2")));   // already filed, not a new one
  EXPECT_TRUE(conns.Add(MakeConn("B", "1")));
  EXPECT_FALSE(conns.Add(MakeConn("C", "1")));  // in all
  EXPECT_TRUE(conns.GetConns("C").empty());
  EXPECT_EQ(conns.Size(), 3u);

  // Room made by a removal is usable again.
  conns.Remove("A", "1");
  // After removing A/1 the total is 2, so C/1 fits and brings it back to 3. A/4 is then refused by
  // the total, since A holds only one connection.
  EXPECT_TRUE(conns.Add(MakeConn("C", "1")));
  EXPECT_FALSE(conns.Add(MakeConn("A", "4")));
  EXPECT_EQ(conns.Size(), 3u);
}

TEST(PeerConnsTest, ConcurrentAddRemoveKeepsCountsRight) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Both bounds equal everything added, so no Add can be refused whatever the interleaving.
  PeerConns conns(/*maxPerPeer=*/kThreads * kPerThread, /*maxTotal=*/kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&conns, t] {
      // Each thread adds to two shared peers, reads, and removes every
      // other connection it added.
      for (int i = 0; i < kPerThread; ++i) {
        std::string peer = (i % 2 == 0) ? "even" : "odd";
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(conns.Add(MakeConn(peer, id)));
        conns.GetConns(peer);
        // i % 4 < 2 removes i = 0 and 1 of every four, so half of each thread's connections go.
        // Those removals fall evenly on "even" (i = 0) and "odd" (i = 1).
        if (i % 4 < 2) conns.Remove(peer, id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 200 gives 800 added and 400 kept. The kept ones are i % 4 == 2 (even) and 3
  // (odd), so 200 belong to each peer.
  EXPECT_EQ(conns.Size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(conns.GetConns("even").size(), static_cast<std::size_t>(kThreads * kPerThread / 4));
  EXPECT_EQ(conns.GetConns("odd").size(), static_cast<std::size_t>(kThreads * kPerThread / 4));
}

}  // namespace
}  // namespace velmor::transfer
