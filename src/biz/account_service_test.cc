// Tests of the account services over a real store: the default user and
// the lookups that wait for replication (on a clock the tests move), with
// their bound on waiting lookups.
#include "biz/drive.h"
#include "biz/account_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "biz/accounts.h"
#include "db/resource_store.h"
#include "db/test_util.h"
#include "db/user_store.h"
#include "pubsub/pubsub.h"

namespace velmor::biz {
namespace {

using ::testing::ElementsAre;

// Well-formed user keys that no node holds.
const std::string kNobody = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120002";
const std::string kLate = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120003";
const std::string kX1 = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120004";
const std::string kX3 = "0e5e2f6a-3d1b-11ef-9a3c-0242ac120005";

class AccountServiceTest : public db::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    node_.raw = db_;
    node_.clock = clock_;
    node_.accounts = Accounts::New("k", "i", clock_);
    clock_->SetAutoAdvance(true);  // waits end at once unless a test moves the clock
  }
  // Time stands still until the test advances it.
  void HoldTheClock() { clock_->SetAutoAdvance(false); }
  // Ends the waits under way and lets every later one run out at once.
  void LetWaitsRunOut() {
    clock_->SetAutoAdvance(true);
    clock_->Advance(std::chrono::hours(1));
  }
  db::User SaveUser(const std::string& key, const std::string& email) {
    db::User u;
    u.Key = key;
    u.Name = "n-" + key;
    u.Email = email;
    u.Trash = db::TrashKind::kLive;
    EXPECT_FALSE(db::SaveUser(ctx_, db_, &u, base::Time::Now()).second);
    return u;
  }
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  biz::Drive node_;
};

TEST_F(AccountServiceTest, NewUserHasTheDefaultTreeAndEntries) {
  auto [user, home, err] = NewUser();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(user.Name, "varo");
  EXPECT_EQ(user.Desc, "我来自檀朵丛林");
  EXPECT_EQ(user.Password.size(), 8u);
  EXPECT_EQ(user.Level, db::UserLevel::kNormal);
  EXPECT_EQ(user.Trash, db::TrashKind::kLive);
  EXPECT_TRUE(user.CreateTime.has_value());
  EXPECT_EQ(home.Name, "/");
  EXPECT_EQ(home.Kind, db::ResourceKind::kDir);
  ASSERT_EQ(home.SubResources.size(), 4u);
  std::vector<std::string> names;
  for (const auto& f : home.SubResources) {
    names.push_back(f.Name);
    EXPECT_EQ(f.ParentKey, home.Key);
    EXPECT_EQ(f.Kind, db::ResourceKind::kDir);
    EXPECT_EQ(f.Trash, db::TrashKind::kLive);
  }
  EXPECT_THAT(names, ElementsAre("文档", "图片", "音乐", "电影"));
  ASSERT_EQ(user.QuickEntries.size(), 5u);
  EXPECT_EQ(user.QuickEntries[0], (db::QuickEntry{"/", home.Key}));
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(user.QuickEntries[i + 1],
              (db::QuickEntry{"/" + names[i], home.Key + "/" + home.SubResources[i].Key}));
  }
  EXPECT_EQ(user.LastAccessEntry, (db::QuickEntry{"/", home.Key}));
  EXPECT_NE(std::get<0>(NewUser()).Key, user.Key);
}

TEST_F(AccountServiceTest, GetUserByKeyFindsAStoredUserOrGivesUpAfterTheBackOff) {
  SaveUser("u1", "");
  auto [user, found, err] = GetUserByKey(node_, ctx_, "u1");
  EXPECT_TRUE(found);
  EXPECT_FALSE(err);
  EXPECT_EQ(user->Name, "n-u1");

  EXPECT_EQ(clock_->Now(), base::TimePoint{});  // found without a wait
  auto [none, none_found, none_err] = GetUserByKey(node_, ctx_, kNobody);
  EXPECT_FALSE(none_found);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none_err.Text(), "can not find user, which key is:" + kNobody);
  // All five waits ran: 1 + 2 + 4 + 8 + 16 s.
  EXPECT_EQ(clock_->Now() - base::TimePoint{}, std::chrono::seconds(31));
  EXPECT_EQ(node_.accounts->WaitingLookups(), 0);
}

TEST_F(AccountServiceTest, GetUserByKeyFindsAUserThatArrivesWhileItWaits) {
  HoldTheClock();
  auto lookup = std::async(std::launch::async, [&] { return GetUserByKey(node_, ctx_, kLate); });
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_->Waiting() == 1; }));
  clock_->Advance(std::chrono::seconds(1));  // tested again, then a 2 s wait
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_->Waiting() == 1; }));
  SaveUser(kLate, "");
  clock_->Advance(std::chrono::seconds(2));
  auto [user, found, err] = lookup.get();
  EXPECT_TRUE(found);
  EXPECT_FALSE(err);
}

TEST_F(AccountServiceTest, WaitingLookupsBeyondTheBoundFailAtOnce) {
  HoldTheClock();
  node_.accounts->SetMaxWaitingLookups(2);
  SaveUser("known", "");
  auto a = std::async(std::launch::async, [&] { return GetUserByKey(node_, ctx_, kX1); });
  auto b = std::async(std::launch::async, [&] { return GetUsersByEmail(node_, ctx_, "x@y.zz"); });
  ASSERT_TRUE(base::testing::Eventually([&] { return node_.accounts->WaitingLookups() >= 2; }));

  // The clock stands still: these answer without waiting.
  auto [u, found, err] = GetUserByKey(node_, ctx_, kX3);
  EXPECT_EQ(err.Text(), kTooManyWaitingLookups);
  EXPECT_EQ(GetUsersByEmail(node_, ctx_, "z@y.zz").second.Text(), kTooManyWaitingLookups);
  // A lookup that needs no wait is not held back.
  EXPECT_TRUE(std::get<1>(GetUserByKey(node_, ctx_, "known")));

  LetWaitsRunOut();

  EXPECT_EQ(std::get<2>(a.get()).Text(), "can not find user, which key is:" + kX1);
  EXPECT_EQ(b.get().second.Text(), "not any user bind to email:x@y.zz");
  EXPECT_EQ(node_.accounts->WaitingLookups(), 0);
}

TEST_F(AccountServiceTest, WaitingEndsWhenTheContextIsCancelled) {
  HoldTheClock();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto lookup =
      std::async(std::launch::async, [&, c = ctx] { return GetUserByKey(node_, c, kX1); });
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_->Waiting() == 1; }));
  cancel();  // the clock stands still: only the cancel ends the wait
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(std::get<1>(lookup.get()));
}

TEST_F(AccountServiceTest, WhatNoNodeCanHoldIsNeverWaitedFor) {
  HoldTheClock();
  node_.accounts->SetMaxWaitingLookups(1);
  SaveUser("legacy-key", "");
  auto holder = std::async(std::launch::async, [&] { return GetUserByKey(node_, ctx_, kX1); });
  ASSERT_TRUE(base::testing::Eventually([&] { return node_.accounts->WaitingLookups() == 1; }));

  // Every slot is taken, yet these answer at once with their own error:
  // they never needed one.
  EXPECT_EQ(std::get<2>(GetUserByKey(node_, ctx_, "no-such-key")).Text(),
            "can not find user, which key is:no-such-key");
  EXPECT_EQ(GetUsersByEmail(node_, ctx_, "not an address").second.Text(),
            "not any user bind to email:not an address");
  // A key of another form that this node holds is still found.
  EXPECT_TRUE(std::get<1>(GetUserByKey(node_, ctx_, "legacy-key")));
  // A well-formed one would have to wait.
  EXPECT_EQ(std::get<2>(GetUserByKey(node_, ctx_, kX3)).Text(), kTooManyWaitingLookups);
  LetWaitsRunOut();
  holder.get();
}

TEST_F(AccountServiceTest, EachClientAddressHoldsAFewWaitingSlotsOnly) {
  HoldTheClock();
  base::Context greedy = WithClientAddress(ctx_, "192.0.2.1");
  base::Context other = WithClientAddress(ctx_, "192.0.2.2");
  std::vector<std::future<std::tuple<std::optional<db::User>, bool, base::Error>>> waiting;
  for (int i = 0; i < kMaxWaitingLookupsPerClient; i++) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return GetUserByKey(node_, greedy, kX1); }));
  }
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return node_.accounts->WaitingLookups("192.0.2.1") == kMaxWaitingLookupsPerClient; }));
  EXPECT_EQ(std::get<2>(GetUserByKey(node_, greedy, kX3)).Text(), kTooManyWaitingLookups);
  EXPECT_EQ(GetUsersByEmail(node_, greedy, "x@y.zz").second.Text(), kTooManyWaitingLookups);

  // Another address still gets a slot.
  waiting.push_back(
      std::async(std::launch::async, [&] { return GetUserByKey(node_, other, kX3); }));
  EXPECT_TRUE(
      base::testing::Eventually([&] { return node_.accounts->WaitingLookups("192.0.2.2") == 1; }));
  LetWaitsRunOut();
  for (auto& w : waiting) EXPECT_FALSE(std::get<1>(w.get()));
  EXPECT_EQ(node_.accounts->WaitingLookups(), 0);
  EXPECT_EQ(node_.accounts->WaitingLookups("192.0.2.1"), 0);
}

TEST_F(AccountServiceTest, GetUsersByEmailLoadsEveryBoundUser) {
  SaveUser("u1", "a@b.cc");
  SaveUser("u2", "a@b.cc");
  SaveUser("u3", "other@b.cc");
  auto [users, err] = GetUsersByEmail(node_, ctx_, "a@b.cc");
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> keys;
  for (const auto& u : users) keys.push_back(u.Key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("u1", "u2"));

  auto [none, none_err] = GetUsersByEmail(node_, ctx_, "nobody@b.cc");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_err.Text(), "not any user bind to email:nobody@b.cc");
}

// At start the node watches the topic of every stored user key and of
// every address bound to one, all of them on its own server.
TEST_F(AccountServiceTest, InitWatchesEveryKnownUserAndAddress) {
  pubsub::PubsubOptions options;
  options.discoveryEnable = false;
  options.subscribeBatch = 3;  // several batches for a few users
  options.server.topicsPerStream = 2;
  auto [overlay, err] = pubsub::NewPubsub("peer-init", "127.0.0.1:0", {}, 0, options);
  ASSERT_FALSE(err) << err.Text();
  overlay->Dial2SelfServer(ctx_);
  auto drive = std::make_shared<Drive>();
  drive->ctx = ctx_;
  drive->raw = db_;
  drive->peer_id = "peer-init";
  drive->pubsub = std::move(overlay);
  auto manager = repair::repairMan::New(drive);
  drive->repair = manager;

  const std::vector<std::pair<std::string, std::string>> users = {
      {kX1, "one@example.org"}, {kX3, ""}, {kLate, "late@example.org"}, {kNobody, "n@example.org"}};
  for (const auto& [key, email] : users) SaveUser(key, email);  // also joins "AllUsers"
  Init(*drive);
  std::size_t topics = 0;
  for (const auto& [key, email] : users) {
    EXPECT_THAT(drive->pubsub->Server().Subscribers("user|" + key), ElementsAre("peer-init"))
        << key;
    ++topics;
    if (email.empty()) continue;
    EXPECT_THAT(drive->pubsub->Server().Subscribers("user|" + email), ElementsAre("peer-init"))
        << email;
    ++topics;
  }
  EXPECT_FALSE(drive->pubsub->Server().HasTopic("user|"));
  EXPECT_EQ(drive->pubsub->Server().TopicCount(), topics);
  manager->Stop(std::chrono::seconds(5));
  drive->pubsub->Stop(ctx_);
}

}  // namespace
}  // namespace velmor::biz
