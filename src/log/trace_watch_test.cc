#include "log/trace_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "log/log.h"
#include "log/test_util.h"

namespace velmor::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteFile;

// Polls `done` for up to five seconds of real time.
bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The watcher's one-second waits shrink to 10 ms.
class TracePointWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetTimeScale(0.01);
    std::filesystem::create_directories(dir_.File("conf"));
  }
  void TearDown() override { base::SetTimeScale(1.0); }

  ScratchDir dir_;
  std::string path_ = dir_.File("conf/log_trace.toml");
  TracePoint tp_;
};

TEST_F(TracePointWatchTest, MissingFileGetsTheTemplateAndModeAll) {
  std::filesystem::remove(dir_.File("conf"));
  tp_.TraceMode = kTraceNone;
  ::testing::internal::CaptureStdout();
  auto watcher = WatchTracePointFile(tp_, path_);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::ReadFile(path_), kTracePointTemplate);
  EXPECT_EQ(tp_.TraceMode, kTraceAll);
  EXPECT_THAT(out, HasSubstr("trace points:{TraceMode:All "));
}

TEST_F(TracePointWatchTest, ReloadsAfterAnEditAndAfterAReplace) {
  auto watcher = WatchTracePointFile(tp_, path_);
  WriteFile(path_, "TraceMode = \"None\"\n");
  EXPECT_TRUE(Eventually([&] { return tp_.TraceMode == kTraceNone; }));

  // Saved the way many editors do: a new file renamed over the old one.
  WriteFile(dir_.File("conf/new.tmp"), "TraceMode = \"Match\"\nFiles = [\"a.cc\"]\n");
  std::filesystem::rename(dir_.File("conf/new.tmp"), path_);
  EXPECT_TRUE(Eventually([&] { return tp_.TraceMode == kTraceMatch; }));
  EXPECT_THAT(tp_.Files.Items(), ElementsAre("a.cc"));
}

TEST_F(TracePointWatchTest, BrokenEditIsTriedThreeTimesAndKeepsTheSettings) {
  WriteFile(path_, "TraceMode = \"Match\"\nFiles = [\"keep.cc\"]\n");
  auto watcher = WatchTracePointFile(tp_, path_);
  ASSERT_EQ(tp_.TraceMode, kTraceMatch);

  ::testing::internal::CaptureStdout();
  // Replaced in one step, so that exactly one change is seen.
  WriteFile(dir_.File("conf/new.tmp"), "TraceMode = [");
  std::filesystem::rename(dir_.File("conf/new.tmp"), path_);
  // Waits of 1 + 1 + 2 scaled seconds: 40 ms; give it ample time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  watcher->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "decode trace point config file failed:"), 3u) << out;
  EXPECT_EQ(tp_.TraceMode, kTraceMatch);
  EXPECT_THAT(tp_.Files.Items(), ElementsAre("keep.cc"));
}

TEST_F(TracePointWatchTest, OtherFilesInTheFolderAreIgnored) {
  auto watcher = WatchTracePointFile(tp_, path_);
  ::testing::internal::CaptureStdout();
  WriteFile(dir_.File("conf/app.conf"), "x = 1\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watcher->Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(TracePointWatchTest, NoReloadAfterStop) {
  auto watcher = WatchTracePointFile(tp_, path_);
  watcher->Stop();
  watcher->Stop();  // twice is fine
  WriteFile(path_, "TraceMode = \"None\"\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tp_.TraceMode, kTraceAll);
}

TEST_F(TracePointWatchTest, WatchFailureIsPrinted) {
  WriteFile(dir_.File("plain"), "x");
  std::string path = dir_.File("plain/sub/log_trace.toml");  // its folder cannot exist
  ::testing::internal::CaptureStdout();
  auto watcher = WatchTracePointFile(tp_, path);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("watch trace point file failed:"));
  EXPECT_THAT(out, HasSubstr(", file:" + path + "\n"));
}

TEST_F(TracePointWatchTest, ProcessLoggerFollowsTheFile) {
  TracePoint& tp = StandardLogger().trace_point();
  SetTracePointFile(path_);
  WriteFile(path_, "TraceMode = \"None\"\n");
  EXPECT_TRUE(Eventually([&] { return tp.TraceMode == kTraceNone; }));
  StopTracePointFile();
  tracePointConfig all;
  all.TraceMode = "All";
  applyTracePointConfig(tp, all);
}

}  // namespace
}  // namespace velmor::log
