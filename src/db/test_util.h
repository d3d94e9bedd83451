// Helpers shared by the record tests: a store in a scratch folder and a
// capture of the process logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_util.h"
#include "db/store.h"
#include "log/log.h"
#include "log/test_util.h"

namespace velmor::db::testing {

inline std::string MakeTempDir() {
  return base::testing::MakeTempDir("velmor-db-");
}

using LogCapture = log::testing::LogCapture;

// A fixture with database 0 of a fresh store, removed afterwards.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    auto [store, err] = Store::Open(dir_);
    ASSERT_FALSE(err) << err.Text();
    store_ = std::move(store);
    auto [db, sel_err] = store_->Select(0);
    ASSERT_FALSE(sel_err) << sel_err.Text();
    db_ = db;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The value of hash field `field` of `key` ("" when missing).
  std::string HGet(std::string_view key, std::string_view field) {
    auto [value, err] = db_.HGet(key, field);
    EXPECT_FALSE(err) << err.Text();
    return value;
  }
  bool HExists(std::string_view key, std::string_view field) {
    auto [exists, err] = db_.HExists(key, field);
    EXPECT_FALSE(err) << err.Text();
    return exists;
  }
  std::vector<std::string> Members(std::string_view key) {
    auto [members, err] = db_.SMembers(key);
    EXPECT_FALSE(err) << err.Text();
    return members;
  }

  base::Context ctx_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  DB db_;
};

}  // namespace velmor::db::testing
