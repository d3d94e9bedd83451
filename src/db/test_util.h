// Helpers shared by the record tests: a store in a scratch folder and a
// capture of the process logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/test_util.h"
#include "db/store.h"
#include "log/log.h"
#include "log/test_util.h"

namespace velmor::db::testing {

inline std::string MakeTempDir() {
  return base::testing::MakeTempDir("velmor-db-");
}

// Starts this test program again as a child that runs no test: it finds
// `dir` in the environment variable `dirEnv` and the write end of a fresh
// pipe in `fdEnv` (the program's start-up code acts on them). Answers the
// child's pid (-1 when fork failed) and the pipe's read end.
inline std::pair<pid_t, int> StartChildOfThisProgram(const char* dirEnv, const std::string& dir,
                                                     const char* fdEnv) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::string env_dir = std::string(dirEnv) + "=" + dir;
  std::string env_fd = std::string(fdEnv) + "=" + std::to_string(fds[1]);
  std::string no_tests = "--gtest_filter=-*";
  char* argv[] = {exe.data(), no_tests.data(), nullptr};
  char* envp[] = {env_dir.data(), env_fd.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    execve(exe.c_str(), argv, envp);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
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
