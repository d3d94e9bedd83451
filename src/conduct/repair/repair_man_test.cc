// The replication manager: what an announcement carries and holds back,
// how received publications are filtered, and two nodes converging over
// real overlay nodes on loopback.
#include "conduct/repair/repair_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "base/clock.h"
#include "conduct/repair/unit_store.h"
#include "db/resource_store.h"
#include "db/test_util.h"
#include "db/user_home.h"
#include "db/user_store.h"
#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::repair {
namespace {

using db::testing::LogCapture;
using namespace std::chrono_literals;

base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec);
}

base::Context Ctx() {
  return log::NewContext(base::Context::Background());
}

// Polls `done` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, base::Duration limit = 30s) {
  return base::testing::Eventually(done, limit);
}

// One node's store in a scratch folder, an optional overlay node and its
// repair manager.
struct TestNode {
  explicit TestNode(std::string peer_id, std::shared_ptr<pubsub::Pubsub> overlay = nullptr,
                    Options options = {}) {
    dir = db::testing::MakeTempDir();
    auto [opened, err] = db::Store::Open(dir);
    EXPECT_FALSE(err) << err.Text();
    node = std::make_shared<node::Node>();
    node->ctx = Ctx();
    node->store = std::move(opened);
    node->raw = node->store->Select(0).first;
    node->cache = node->store->Select(1).first;
    node->peer_id = std::move(peer_id);
    node->pubsub = std::move(overlay);
    man = repairMan::New(node, options);
  }
  ~TestNode() {
    man->Stop(5s);
    man.reset();
    if (node->pubsub) node->pubsub->Stop(Ctx());
    node->store->Close();
    std::filesystem::remove_all(dir);
  }
  std::string HGet(const std::string& key, const std::string& field) const {
    return node->raw.HGet(key, field).first;
  }

  std::string dir;
  node::NodePtr node;
  std::shared_ptr<repairMan> man;
};

pubsub::Message Publication(const std::string& from, const std::string& topic,
                            const std::string& data) {
  return pubsub::NewMessage(::proto::Publish, from, topic, data);
}

TEST(RepairAnnounce, MergesStripsAndHoldsBackRecentKeys) {
  TestNode n("self");
  db::Resource r;
  r.Key = "r1";
  r.Name = "dir";
  r.Kind = db::ResourceKind::kDir;
  r.Trash = db::TrashKind::kLive;
  db::Resource child;
  child.Key = "c1";
  child.ParentKey = "r1";
  child.Name = "child";
  r.SubResources.push_back(child);
  ASSERT_FALSE(db::SaveResource(Ctx(), n.node->raw, &r, T(10)).second);

  auto sent = n.man->AnnounceResource(Ctx(), "u1", "r1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(FindField(sent[0].Fields, "LastModifyTime"));
  ASSERT_TRUE(sent[0].Subs);
  ASSERT_EQ(sent[0].Subs->size(), 1u);
  EXPECT_FALSE(FindField((*sent[0].Subs)[0].Fields, "LastModifyTime"));
  EXPECT_TRUE(FindField(sent[0].Fields, "Name"));
  // The same copy announced again within the expiry: held back.
  EXPECT_TRUE(n.man->AnnounceResource(Ctx(), "u1", "r1").empty());
  // A changed copy goes out at once, however soon after the last one.
  ASSERT_FALSE(db::WriteToHash(n.node->raw, "res|r1", "Name", std::string("renamed"), T(20))(Ctx())
                   .second);
  auto changed = n.man->AnnounceResource(Ctx(), "u1", "r1");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(std::get<std::string>(FindField(changed[0].Fields, "Name")->Value), "renamed");
  EXPECT_TRUE(n.man->AnnounceResource(Ctx(), "u1", "r1").empty());

  // Two units of one key: the first is published.
  Unit a = NewUserUnit("u2");
  FindField(a.Fields, "Name")->Value = std::string("first");
  auto merged = n.man->Announce(Ctx(), "u2", {a, NewUserUnit("u2")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(std::get<std::string>(FindField(merged[0].Fields, "Name")->Value), "first");

  // A missing user is announced as a want: all fields, zero LMTs.
  auto want = n.man->AnnounceUser(Ctx(), "ghost");
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(want[0].Fields.size(), 15u);
  EXPECT_TRUE(IsWant(want[0]));

  // Expiry: at most 30 s, 0 meaning 3 s.
  n.man->Announce(Ctx(), "u3", {NewUserUnit("long")}, 1000);
  n.man->Announce(Ctx(), "u3", {NewUserUnit("default")}, 0);
  EXPECT_EQ(n.node->cache.TTL(HoldBackKey(NewUserUnit("long"))).first, 30);
  EXPECT_EQ(n.node->cache.TTL(HoldBackKey(NewUserUnit("default"))).first, 3);
}

TEST(RepairOnRead, FiltersWhatPeersSend) {
  TestNode n("self");
  db::User u;
  u.Key = "u1";
  u.Name = "bob";
  u.Trash = db::TrashKind::kLive;
  ASSERT_FALSE(db::SaveUser(Ctx(), n.node->raw, &u, T(10)).second);

  auto future = base::Time::FromUnixNano(base::Time::Now().UnixNano() + 3600LL * 1000000000);
  Unit in{"User",
          "u1",
          {UnitField{"Name", std::string("from-the-future"), future},
           UnitField{"Desc", std::string("fine"), T(20)},
           UnitField{"Name.lmt", std::string("9999-01-01T00:00:00Z"), T(20)},
           UnitField{"Injected", std::string("x"), T(20)}},
          std::nullopt};
  std::string data = UnitsToJson({in});

  LogCapture logs;
  // Own messages and failed messages change nothing.
  n.man->onRead(Publication("self", "user|u1", data));
  auto failed = Publication("peerB", "user|u1", data);
  failed.set_error("boom");
  n.man->onRead(failed);
  EXPECT_EQ(n.HGet("user|u1", "Desc"), "");

  n.man->onRead(Publication("peerB", "user|u1", data));
  EXPECT_EQ(n.HGet("user|u1", "Desc"), "fine");
  EXPECT_EQ(n.HGet("user|u1", "Name"), "bob");
  EXPECT_EQ(n.HGet("user|u1", "Name.lmt"), T(10).Format());
  EXPECT_EQ(n.HGet("user|u1", "Injected"), "");
  EXPECT_EQ(logs.Count("repair refuse unit field whose LMT lies too far in the future"), 1);
  EXPECT_EQ(logs.Count("repair ignore unknown unit field"), 2);

  n.man->onRead(Publication("peerB", "user|u1", "[{\"Name\":"));
  EXPECT_EQ(logs.Count("repairMan unmarshal data which from other peer failed"), 1);

  // Password digests never reach a log line, received or announced.
  Unit secret{
      "User", "u1", {UnitField{"Password", std::string("d1gest0fsecret"), T(30)}}, std::nullopt};
  n.man->onRead(Publication("peerB", "user|u1", UnitsToJson({secret})));
  EXPECT_EQ(n.HGet("user|u1", "Password"), "d1gest0fsecret");
  n.man->AnnounceUser(Ctx(), "u1");
  EXPECT_EQ(logs.Count("Announce data"), 1);
  EXPECT_EQ(logs.Count("d1gest0fsecret"), 0);
}

// A resource unit of a directory `key` under `parent`, every field at
// `lmt`, as a peer announces a record this node does not hold.
Unit DirUnit(const std::string& key, const std::string& parent, base::Time lmt) {
  Unit u = NewResourceUnit(key);
  for (auto& f : u.Fields) f.LMT = lmt;
  FindField(u.Fields, "Key")->Value = key;
  FindField(u.Fields, "ParentKey")->Value = parent;
  FindField(u.Fields, "Name")->Value = "name-" + key;
  FindField(u.Fields, "Kind")->Value = db::ResourceKind::kDir;
  FindField(u.Fields, "Trash")->Value = db::TrashKind::kLive;
  return u;
}

// Units that arrive before the records they need wait for them: a child
// before its parent, a home before its user. The wait is bounded in number
// per peer and in time.
TEST(RepairOnRead, UnitsWaitForTheRecordsTheyNeed) {
  base::ManualClock clock;
  Options options;
  options.now = clock.Func();
  options.waiting.max_per_peer = 2;
  TestNode n("self", nullptr, options);
  auto publish = [&](const std::string& peer, const std::vector<Unit>& units) {
    n.man->onRead(Publication(peer, "user|U", UnitsToJson(units)));
  };
  auto held = [&](const std::string& key) { return !n.HGet("res|" + key, "Key").empty(); };

  // The home arrives before its user: it waits until the user's whole
  // record names it.
  publish("peerB", {DirUnit("H", "", T(10))});
  EXPECT_FALSE(held("H"));
  EXPECT_EQ(n.man->WaitingCount(), 1u);
  Unit user = NewUserUnit("U");
  for (auto& f : user.Fields) f.LMT = T(10);
  FindField(user.Fields, "Key")->Value = std::string("U");
  FindField(user.Fields, "QuickEntries")->Value = std::vector<db::QuickEntry>{{"/", "H"}};
  publish("peerB", {user});
  EXPECT_EQ(db::RecordedUserHome(n.node->raw, "U").first, "H");
  EXPECT_TRUE(held("H"));

  // A grandchild and a child before their parent: all filed once the
  // parent is here.
  publish("peerB", {DirUnit("c2", "c1", T(10))});
  publish("peerB", {DirUnit("c1", "p", T(10))});
  EXPECT_FALSE(held("c1"));
  EXPECT_EQ(n.man->WaitingCount(), 2u);
  // The peer's share of the waiting room is full.
  LogCapture logs;
  publish("peerB", {DirUnit("c3", "p", T(10))});
  EXPECT_EQ(logs.Count("repair unit dropped, too many units wait"), 1);
  EXPECT_EQ(n.man->WaitingCount(), 2u);
  publish("peerC", {DirUnit("p", "H", T(10))});
  EXPECT_TRUE(held("p") && held("c1") && held("c2"));
  EXPECT_FALSE(held("c3"));
  EXPECT_EQ(n.node->raw.SMembers("res|subs|c1").first, std::vector<std::string>{"c2"});
  EXPECT_EQ(n.man->WaitingCount(), 0u);

  // Units whose record never comes are let go after the waiting time.
  publish("peerB", {DirUnit("x", "never", T(10))});
  EXPECT_EQ(n.man->WaitingCount(), 1u);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(n.man->WaitingCount(), 0u);
}

TEST(RepairBounds, NewUsersPerPeerAndHour) {
  base::ManualClock clock;
  NewUserQuota quota(2, 2, clock.Func());
  EXPECT_TRUE(quota.Take("p1"));
  EXPECT_TRUE(quota.Take("p1"));
  EXPECT_FALSE(quota.Take("p1"));
  EXPECT_TRUE(quota.Take("p2"));
  EXPECT_FALSE(quota.Take("p3"));  // two peers tracked at most
  clock.Advance(std::chrono::minutes(61));
  EXPECT_TRUE(quota.Take("p1"));
  EXPECT_TRUE(quota.Take("p3"));
}

TEST(RepairBounds, WaitingUnitsTakeBoundedRoom) {
  base::ManualClock clock;
  Unit unit = DirUnit("c", "p", T(10));
  WaitingUnits::Limits limits;
  limits.max_bytes = UnitsToJson({unit}).size() * 2;
  WaitingUnits waiting(limits, clock.Func());
  EXPECT_TRUE(waiting.Put("p", "U", "peerB", unit));
  EXPECT_TRUE(waiting.Put("p", "U", "peerC", unit));
  EXPECT_FALSE(waiting.Put("q", "U", "peerD", unit));  // the room is full
  EXPECT_EQ(waiting.Take("p").size(), 2u);
  EXPECT_TRUE(waiting.Put("q", "U", "peerD", unit));  // taken units free their room
  EXPECT_EQ(waiting.Size(), 1u);
}

TEST(RepairBounds, RecordLocksAreHeldOneAtATime) {
  RecordLocks locks;
  auto first = locks.Lock("res|a", std::chrono::milliseconds(0));
  ASSERT_TRUE(first.Held());
  EXPECT_FALSE(locks.Lock("res|a", std::chrono::milliseconds(10)).Held());
  EXPECT_TRUE(locks.Lock("res|b", std::chrono::milliseconds(0)).Held());
  std::thread release([moved = std::move(first)]() mutable { auto gone = std::move(moved); });
  EXPECT_TRUE(locks.Lock("res|a", std::chrono::seconds(30)).Held());
  release.join();
}

// An overlay node on loopback without LAN discovery, dialling `seeds`.
std::shared_ptr<pubsub::Pubsub> StartOverlay(const std::string& id,
                                             std::vector<std::string> seeds) {
  pubsub::PubsubOptions options;
  options.discoveryEnable = false;
  auto [p, err] = pubsub::NewPubsub(id, "127.0.0.1:0", std::move(seeds), 0, options);
  EXPECT_FALSE(err) << err.Text();
  std::shared_ptr<pubsub::Pubsub> shared = std::move(p);
  if (!shared) return shared;
  shared->Dial2SelfServer(Ctx());
  shared->Dial2SeedPeer(Ctx());
  return shared;
}

std::string LoopbackAddr(const pubsub::Pubsub& node) {
  return "127.0.0.1:" + std::to_string(node.Server().Port());
}

// Three overlay nodes on loopback: S a seed, A and B dialling it; A and B
// each run a repair manager watching user U.
TEST(RepairNodes, TwoNodesConvergeFieldByField) {
  auto start = StartOverlay;
  auto seed = start("peer-S", {});
  ASSERT_TRUE(seed);
  std::string seed_addr = LoopbackAddr(*seed);
  TestNode a("peer-A", start("peer-A", {seed_addr}));
  TestNode b("peer-B", start("peer-B", {seed_addr}));

  db::User u;
  u.Key = "U";
  u.Name = "base";
  u.Desc = "base";
  u.Trash = db::TrashKind::kLive;
  for (auto* n : {&a, &b}) {
    ASSERT_FALSE(db::SaveUser(Ctx(), n->node->raw, &u, T(100)).second);
    n->man->WatchUser(Ctx(), "U");
  }
  // A renames, B re-describes, each later than the common copy.
  ASSERT_FALSE(
      db::WriteToHash(a.node->raw, "user|U", "Name", std::string("nameA"), T(200))(Ctx()).second);
  ASSERT_FALSE(
      db::WriteToHash(b.node->raw, "user|U", "Desc", std::string("descB"), T(300))(Ctx()).second);
  a.man->AnnounceUser(Ctx(), "U");
  b.man->AnnounceUser(Ctx(), "U");

  auto converged = [](const TestNode& n) {
    return n.HGet("user|U", "Name") == "nameA" && n.HGet("user|U", "Desc") == "descB";
  };
  EXPECT_TRUE(WaitUntil([&] { return converged(a) && converged(b); }));
  for (auto* n : {&a, &b}) {
    EXPECT_EQ(n->HGet("user|U", "Name.lmt"), T(200).Format());
    EXPECT_EQ(n->HGet("user|U", "Desc.lmt"), T(300).Format());
  }
  seed->Stop(Ctx());
}

// What an announcement publishes is the JSON array of the units it answers,
// byte for byte (peers decode that form), and the log line shows the same
// bytes unless a password digest must be left out.
TEST(RepairNodes, AnnouncedBytesAreTheUnitsJson) {
  auto seed = StartOverlay("peer-S", {});
  ASSERT_TRUE(seed);
  auto watcher = StartOverlay("peer-W", {LoopbackAddr(*seed)});
  ASSERT_TRUE(watcher);
  TestNode a("peer-A", StartOverlay("peer-A", {LoopbackAddr(*seed)}));
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  ASSERT_FALSE(
      watcher->SubscribeMany(Ctx(), {"user|U", "user|a@b.c"}, [&](const pubsub::Message& m) {
        std::lock_guard lock(mu);
        got.push_back(m.data());
      }));
  auto received = [&](std::size_t n) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      return got.size() >= n;
    });
  };

  db::Resource dir;
  dir.Key = "D";
  dir.Name = "dir \"名\"";
  dir.Kind = db::ResourceKind::kDir;
  dir.Trash = db::TrashKind::kLive;
  for (int i = 0; i < 50; i++) {
    db::Resource child;
    child.Key = "c" + std::to_string(i);
    child.ParentKey = "D";
    child.Name = "child " + std::to_string(i);
    child.Kind = db::ResourceKind::kFile;
    child.Trash = db::TrashKind::kLive;
    child.Hash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    dir.SubResources.push_back(child);
  }
  ASSERT_FALSE(db::SaveResource(Ctx(), a.node->raw, &dir, T(10)).second);
  db::User u;
  u.Key = "U";
  u.Name = "bob";
  u.Email = "a@b.c";
  u.Password = "d1gest0fsecret";
  u.Trash = db::TrashKind::kLive;
  ASSERT_FALSE(db::SaveUser(Ctx(), a.node->raw, &u, T(10)).second);

  struct Case {
    std::string name;
    std::function<std::vector<Unit>()> announce;
    bool logged_as_sent;  // else the log line leaves the password out
  };
  const Case cases[] = {
      {"directory with children", [&] { return a.man->AnnounceResource(Ctx(), "U", "D"); }, true},
      {"user", [&] { return a.man->AnnounceUser(Ctx(), "U"); }, false},
      {"e-mail unit", [&] { return a.man->AnnounceEmail(Ctx(), "a@b.c"); }, true},
      {"several units",
       [&] {
         return a.man->Announce(Ctx(), "U", {NewUserUnit("U"), NewResourceUnit("D")}, 0);
       },
       false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = got.size();
    }
    auto sent = c.announce();
    ASSERT_FALSE(sent.empty()) << c.name;
    const std::string want = UnitsToJson(sent);
    ASSERT_TRUE(received(before + 1)) << c.name;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(got[before], want) << c.name;
    }
    EXPECT_EQ(logs.Count("Announce data:" + want), c.logged_as_sent ? 1 : 0) << c.name;
    EXPECT_EQ(logs.Count("Announce data:" + UnitsToJson(sent, true)), 1) << c.name;
    EXPECT_EQ(logs.Count("d1gest0fsecret"), 0) << c.name;
  }
  watcher->Stop(Ctx());
  seed->Stop(Ctx());
}

// A directory whose announcement is longer than one publication may carry
// still reaches a node that lacks its children, and so does an answer that
// long; each publication stays within the bound. (A split announcement
// carries the children as units of their own, so it asks for nothing back.)
TEST(RepairNodes, DirectoryLongerThanOnePublicationStillReplicates) {
  constexpr int kChildren = 30;
  Options small;
  small.max_payload = 4096;
  auto seed = StartOverlay("peer-S", {});
  ASSERT_TRUE(seed);
  std::mutex mu;
  std::size_t longest = 0, publications = 0;  // guarded by mu
  auto watcher = StartOverlay("peer-W", {LoopbackAddr(*seed)});
  ASSERT_TRUE(watcher);
  ASSERT_FALSE(watcher->Subscribe(Ctx(), "user|U", [&](const pubsub::Message& m) {
    std::lock_guard lock(mu);
    longest = std::max(longest, m.data().size());
    ++publications;
  }));
  TestNode a("peer-A", StartOverlay("peer-A", {LoopbackAddr(*seed)}), small);
  TestNode b("peer-B", StartOverlay("peer-B", {LoopbackAddr(*seed)}), small);

  db::Resource home;
  home.Key = "H";
  home.Name = "/";
  home.Kind = db::ResourceKind::kDir;
  home.Trash = db::TrashKind::kLive;
  db::Resource dir = home;
  dir.Key = "D";
  dir.ParentKey = "H";
  dir.Name = "big";
  for (auto* n : {&a, &b}) {
    ASSERT_FALSE(db::BindUserHome(n->node->raw, "U", "H"));
    ASSERT_FALSE(db::SaveResource(Ctx(), n->node->raw, &home, T(10)).second);
    ASSERT_FALSE(db::SaveResource(Ctx(), n->node->raw, &dir, T(10)).second);
    n->man->WatchUser(Ctx(), "U");
  }
  auto children = [](const TestNode& n, const std::string& parent) {
    auto [keys, err] = db::LoadSubResourceKeys(Ctx(), n.node->raw, parent, false);
    EXPECT_FALSE(err);
    return keys.size();
  };
  // Children made on A while B did not hear of them.
  for (int i = 0; i < kChildren; ++i) {
    db::Resource child = dir;
    child.Key = "D-" + std::to_string(i);
    child.ParentKey = "D";
    child.Name = "child " + std::to_string(i);
    ASSERT_FALSE(db::SaveResource(Ctx(), a.node->raw, &child, T(20)).second);
  }
  ASSERT_EQ(children(a, "D"), static_cast<std::size_t>(kChildren));
  ASSERT_EQ(children(b, "D"), 0u);

  // A announces the directory with its children: split, and B takes them all.
  LogCapture logs;
  auto sent = a.man->AnnounceResource(Ctx(), "U", "D");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GT(UnitsToJson(sent).size(), small.max_payload);
  EXPECT_TRUE(WaitUntil([&] { return children(b, "D") == kChildren; })) << children(b, "D");
  EXPECT_GE(logs.Count("repairMan split units over several publications"), 1);

  // B's short announcement of a directory whose children it lacks is
  // answered by A with every one of them: an answer longer than one
  // publication.
  db::Resource other = dir;
  other.Key = "F";
  for (auto* n : {&a, &b})
    ASSERT_FALSE(db::SaveResource(Ctx(), n->node->raw, &other, T(10)).second);
  for (int i = 0; i < 2 * kChildren; ++i) {
    db::Resource child = other;
    child.Key = "F-" + std::to_string(i);
    child.ParentKey = "F";
    child.Name = "child " + std::to_string(i);
    ASSERT_FALSE(db::SaveResource(Ctx(), a.node->raw, &child, T(30)).second);
  }
  auto asked = b.man->AnnounceResource(Ctx(), "U", "F");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_LE(UnitsToJson(asked).size(), small.max_payload);
  EXPECT_TRUE(WaitUntil([&] { return children(b, "F") == 2 * kChildren; })) << children(b, "F");
  {
    std::lock_guard lock(mu);
    EXPECT_LE(longest, small.max_payload);
    EXPECT_GT(publications, 2u);
  }
  EXPECT_EQ(logs.Count("repairMan units too long to publish were dropped"), 0);
  watcher->Stop(Ctx());
  seed->Stop(Ctx());
}

// A change made on a seed reaches the nodes that use it: the seed has no
// seeds of its own and publishes through its own server.
TEST(RepairNodes, ChangeMadeOnTheSeedReachesItsNodes) {
  auto start = StartOverlay;
  auto seed_overlay = start("peer-S", {});
  ASSERT_TRUE(seed_overlay);
  std::string seed_addr = LoopbackAddr(*seed_overlay);
  TestNode s("peer-S", seed_overlay);
  TestNode a("peer-A", start("peer-A", {seed_addr}));

  db::User u;
  u.Key = "U";
  u.Name = "base";
  u.Trash = db::TrashKind::kLive;
  for (auto* n : {&s, &a}) {
    ASSERT_FALSE(db::SaveUser(Ctx(), n->node->raw, &u, T(100)).second);
    n->man->WatchUser(Ctx(), "U");
  }
  ASSERT_FALSE(
      db::WriteToHash(s.node->raw, "user|U", "Name", std::string("nameS"), T(200))(Ctx()).second);
  s.man->AnnounceUser(Ctx(), "U");
  EXPECT_TRUE(WaitUntil([&] { return a.HGet("user|U", "Name") == "nameS"; }));
}

// A burst of publications runs at most `max_threads` repairs at once,
// queues `max_queued` more and drops the rest with a warning.
TEST(RepairNodes, BurstOfPublicationsIsBounded) {
  auto seed = StartOverlay("peer-S", {});
  ASSERT_TRUE(seed);
  auto sender = StartOverlay("peer-P", {LoopbackAddr(*seed)});
  Options options;
  options.pool = base::PoolLimits{2, 2, std::chrono::milliseconds(30000)};
  TestNode b("peer-B", StartOverlay("peer-B", {LoopbackAddr(*seed)}), options);

  constexpr int kBurst = 10;
  ASSERT_FALSE(db::BindUserHome(b.node->raw, "U", "H"));
  for (int i = 0; i < kBurst; ++i) {
    db::Resource r;
    r.Key = "r" + std::to_string(i);
    r.ParentKey = "H";
    r.Trash = db::TrashKind::kLive;
    ASSERT_FALSE(db::SaveResource(Ctx(), b.node->raw, &r, T(10)).second);
  }
  // Each repair trashes one resource and then waits in the trash hook
  // until the gate opens (bounded).
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;
  b.man->SetHandleSetResourceAsTrash([&](const db::Resource&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.wait_for(lock, 30s, [&] { return open; });
    --running;
    ++done;
  });
  b.man->WatchUser(Ctx(), "U");

  LogCapture logs;
  for (int i = 0; i < kBurst; ++i) {
    Unit u{"Resource",
           "r" + std::to_string(i),
           {UnitField{"Trash", db::TrashKind::kTrashed, T(50)}},
           std::nullopt};
    sender->Publish2Category(Ctx(), "user|U", UnitsToJson({u}), pubsub::kCategorySeed);
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return logs.Count("repairMan busy, received units dropped") >= kBurst - 4; }));
  // Both workers reach the hook; a third never does while they wait there.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return most >= 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 2);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return done == 4;
  }));
  sender->Stop(Ctx());
  seed->Stop(Ctx());
}

}  // namespace
}  // namespace velmor::repair
