// Test helpers of the resource services and flows: a node over a store and
// a content store in a scratch folder, and users made the way registration
// makes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/node_clock.h"
#include "base/test_util.h"
#include "base/time_text.h"
#include "biz/accounts.h"
#include "biz/upload_manager.h"
#include "db/resource.h"
#include "db/resource_store.h"
#include "db/store.h"
#include "db/user.h"
#include "db/user_store.h"
#include "env/config.h"
#include "env/random.h"
#include "biz/drive.h"

namespace velmor::biz::testing {

// A user as registration leaves it: the record, its home and the keys of
// its four default folders (in order).
struct TestUser {
  db::User user;
  std::string home;
  std::vector<std::string> folders;
};

// A node over a fresh store and content store, removed afterwards. Its
// clock is a ManualClock that jumps over every wait (lookups of missing
// keys end at once); a test may turn that off and move it by hand.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->SetAutoAdvance(true);
    dir_ = base::testing::MakeTempDir("velmor-res-");
    std::filesystem::create_directories(StoreDir() + "/tmp");
    auto [store, err] = db::Store::Open(dir_ + "/db");
    ASSERT_FALSE(err) << err.Text();
    node_ = std::make_shared<biz::Drive>();
    node_->ctx = base::Context();
    node_->clock = clock_;
    node_->config = &config_;
    auto [raw, rerr] = store->Select(0);
    ASSERT_FALSE(rerr);
    node_->store = std::shared_ptr<db::Store>(std::move(store));
    node_->raw = raw;
    node_->peer_id = "peer-test";
    node_->uploads = std::make_shared<UploadManager>(
        StoreDir(), StoreDir() + "/tmp", kUploadCacheTtl, base::Duration::zero(), clock_);
    node_->accounts = Accounts::New("test-signing-key-0123456789abcdef", "velmor", clock_);
  }
  void TearDown() override {
    node_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::string StoreDir() const { return dir_ + "/upload"; }
  biz::Drive& N() { return *node_; }

  static std::string Key() { return env::NewKey().first; }

  // A user with a home and the four default folders, saved.
  TestUser MakeUser() {
    base::Time now = base::Time::Now();
    TestUser t;
    db::Resource home;
    home.Key = Key();
    home.Name = "/";
    home.Kind = db::ResourceKind::kDir;
    home.Trash = db::TrashKind::kLive;
    home.CreateTime = home.LastModifyTime = now;
    t.home = home.Key;
    t.user.Key = Key();
    t.user.Name = "varo";
    t.user.CreateTime = now;
    t.user.Level = db::UserLevel::kNormal;
    t.user.Trash = db::TrashKind::kLive;
    t.user.LastAccessEntry = db::QuickEntry{"/", home.Key};
    t.user.QuickEntries.push_back({"/", home.Key});
    for (const char* name : {"文档", "图片", "音乐", "电影"}) {
      db::Resource f = NewDir(home.Key, name);
      t.folders.push_back(f.Key);
      t.user.QuickEntries.push_back({std::string("/") + name, home.Key + "/" + f.Key});
      home.SubResources.push_back(f);
    }
    EXPECT_FALSE(db::SaveUser(ctx_, node_->raw, &t.user, now).second);
    EXPECT_FALSE(db::SaveResource(ctx_, node_->raw, &home, now).second);
    return t;
  }

  // A live directory record under `parent` (not saved).
  static db::Resource NewDir(const std::string& parent, std::string name) {
    db::Resource r;
    r.Key = Key();
    r.ParentKey = parent;
    r.Name = std::move(name);
    r.Kind = db::ResourceKind::kDir;
    r.Trash = db::TrashKind::kLive;
    r.CreateTime = r.LastModifyTime = base::Time::Now();
    return r;
  }

  // Saves a live directory or file under `parent` and answers its key.
  std::string SaveDir(const std::string& parent, std::string name) {
    db::Resource r = NewDir(parent, std::move(name));
    EXPECT_FALSE(db::SaveResource(ctx_, node_->raw, &r, base::Time::Now()).second);
    return r.Key;
  }
  std::string SaveFile(const std::string& parent, std::string name, std::string digest,
                       std::int64_t size) {
    db::Resource r = NewDir(parent, std::move(name));
    r.Kind = db::ResourceKind::kFile;
    r.Hash = std::move(digest);
    r.Size = size;
    EXPECT_FALSE(db::SaveResource(ctx_, node_->raw, &r, base::Time::Now()).second);
    return r.Key;
  }

  // Writes a content file named `digest` into the content store.
  void PutContent(const std::string& digest, std::string_view data = "content") {
    std::ofstream(StoreDir() + "/" + digest, std::ios::binary) << data;
  }
  bool HasContent(const std::string& digest) const {
    return std::filesystem::exists(StoreDir() + "/" + digest);
  }

  db::Resource Load(std::string_view key) {
    db::Resource r;
    EXPECT_FALSE(db::LoadResource(ctx_, node_->raw, key, &r));
    return r;
  }
  std::vector<std::string> Members(std::string_view set) {
    return node_->raw.SMembers(set).first;
  }

  base::Context ctx_;
  std::string dir_;
  env::config config_;
  biz::DrivePtr node_;
};

// A digest made of one repeated hexadecimal character.
inline std::string Digest(char c) {
  return std::string(40, c);
}

}  // namespace velmor::biz::testing
