// The fixture of the repair flow tests: a real store, records saved the
// way the drive saves them, and the flows run as a peer's publication on a
// user's topic.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conduct/repair/repair_flows.h"
#include "conduct/repair/unit_store.h"
#include "db/resource_store.h"
#include "db/test_util.h"
#include "db/user_home.h"
#include "db/user_store.h"

namespace velmor::repair::testing {

inline base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec);
}

inline std::vector<std::string> Keys(const std::vector<Unit>& units) {
  std::vector<std::string> keys;
  for (const auto& u : units) keys.push_back(u.Key);
  return keys;
}

// The user whose topic the resource repairs arrive on unless a test says
// otherwise.
inline const std::string kOwner = "owner";
// The peer the units come from.
inline const std::string kPeer = "peerB";

class RepairFlowTest : public db::testing::StoreFixture {
 protected:
  void SaveUser(const std::string& key, const std::string& email, base::Time lmt,
                std::vector<db::QuickEntry> entries = {},
                std::optional<db::QuickEntry> last = std::nullopt) {
    db::User u;
    u.Key = key;
    u.Name = "name-" + key;
    u.Email = email;
    u.Trash = db::TrashKind::kLive;
    u.QuickEntries = std::move(entries);
    u.LastAccessEntry = std::move(last);
    ASSERT_FALSE(db::SaveUser(ctx_, db_, &u, lmt).second);
  }
  void SaveRes(const std::string& key, const std::string& parent, base::Time lmt,
               db::TrashKind trash = db::TrashKind::kLive) {
    db::Resource r;
    r.Key = key;
    r.ParentKey = parent;
    r.Name = "name-" + key;
    r.Kind = db::ResourceKind::kDir;
    r.Trash = trash;
    ASSERT_FALSE(db::SaveResource(ctx_, db_, &r, lmt).second);
  }
  // Records `home` as the home directory of `user`.
  void Home(const std::string& home, const std::string& user = kOwner) {
    ASSERT_FALSE(db::BindUserHome(db_, user, home));
  }
  // The unit of a stored record, as a peer holding the same copy sends it.
  Unit Loaded(Unit u) {
    auto [found, err] = LoadToUnit(ctx_, db_, &u);
    EXPECT_TRUE(found);
    EXPECT_FALSE(err) << err.Text();
    return u;
  }
  // A scope of a publication from kPeer on the topic of `topic`.
  RepairScope Scope(const std::string& topic) {
    RepairScope scope;
    scope.topic_key = topic;
    scope.peer_id = kPeer;
    scope.locks = &locks_;
    return scope;
  }
  std::vector<Unit> RepairRes(const Unit& u, const std::string& topic = kOwner) {
    RepairScope scope = Scope(topic);
    auto [answer, err] = doForRepairResource(
        ctx_, db_, u, [this](const db::Resource& r) { trashed_.push_back(r.Key); }, scope);
    EXPECT_FALSE(err) << err.Text();
    waiting_ = std::move(scope.waiting);
    return answer;
  }
  // Repairs a user unit received on its own topic (or `topic`).
  std::vector<Unit> RepairUser(const Unit& u, std::string topic = "") {
    RepairScope scope = Scope(topic.empty() ? u.Key : topic);
    scope.admit_new_user = [this] { return admit_new_users_-- > 0; };
    auto [answer, err] = doForRepairUser(ctx_, db_, u, scope);
    EXPECT_FALSE(err) << err.Text();
    return answer;
  }

  RecordLocks locks_;
  std::vector<std::string> trashed_;
  std::vector<std::pair<std::string, Unit>> waiting_;
  int admit_new_users_ = 1000;
};

}  // namespace velmor::repair::testing
