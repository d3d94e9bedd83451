#include "log/trace_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "log/log.h"
#include "log/test_util.h"

namespace velmor::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteFile;

using base::testing::Eventually;
using namespace std::chrono_literals;

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The watcher waits on a clock the test moves.
class TracePointWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.File("conf")); }

  std::unique_ptr<TracePointWatcher> Watch() { return WatchTracePointFile(tp_, path_, clock_); }
  // Lets the watcher's next wait (which must begin) run out.
  void PassWait(base::Duration d) {
    ASSERT_TRUE(Eventually([&] { return clock_->Waiting() == 1; }));
    clock_->Advance(d);
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  ScratchDir dir_;
  std::string path_ = dir_.File("conf/log_trace.toml");
  TracePoint tp_;
};

TEST_F(TracePointWatchTest, MissingFileGetsTheTemplateAndModeAll) {
  std::filesystem::remove(dir_.File("conf"));
  tp_.TraceMode = kTraceNone;
  ::testing::internal::CaptureStdout();
  auto watcher = Watch();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::ReadFile(path_), kTracePointTemplate);
  EXPECT_EQ(tp_.TraceMode, kTraceAll);
  EXPECT_THAT(out, HasSubstr("trace points:{TraceMode:All "));
}

TEST_F(TracePointWatchTest, ReloadsAfterAnEditAndAfterAReplace) {
  auto watcher = Watch();
  WriteFile(path_, "TraceMode = \"None\"\n");
  PassWait(999ms);
  EXPECT_EQ(tp_.TraceMode, kTraceAll);  // still letting the writer finish
  clock_->Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return tp_.TraceMode == kTraceNone; }));

  // Saved the way many editors do: a new file renamed over the old one.
  WriteFile(dir_.File("conf/new.tmp"), "TraceMode = \"Match\"\nFiles = [\"a.cc\"]\n");
  std::filesystem::rename(dir_.File("conf/new.tmp"), path_);
  PassWait(1s);
  EXPECT_TRUE(Eventually([&] { return tp_.TraceMode == kTraceMatch; }));
  EXPECT_THAT(tp_.Files.Items(), ElementsAre("a.cc"));
}

TEST_F(TracePointWatchTest, BrokenEditIsTriedThreeTimesAndKeepsTheSettings) {
  WriteFile(path_, "TraceMode = \"Match\"\nFiles = [\"keep.cc\"]\n");
  auto watcher = Watch();
  ASSERT_EQ(tp_.TraceMode, kTraceMatch);

  ::testing::internal::CaptureStdout();
  // Replaced in one step, so that exactly one change is seen.
  WriteFile(dir_.File("conf/new.tmp"), "TraceMode = [");
  std::filesystem::rename(dir_.File("conf/new.tmp"), path_);
  PassWait(1s);  // the writer's grace, then attempt 1
  PassWait(1s);  // attempt 2
  PassWait(2s);  // attempt 3, the last
  // A later change starts a new wait only once the third attempt is over.
  // It too replaces the file in one step: the third attempt may still be
  // reading, and must never see a half-written file.
  WriteFile(dir_.File("conf/new.tmp"), "TraceMode = [");
  std::filesystem::rename(dir_.File("conf/new.tmp"), path_);
  ASSERT_TRUE(Eventually([&] { return clock_->Waiting() == 1; }));
  watcher->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "decode trace point config file failed:"), 3u) << out;
  EXPECT_EQ(tp_.TraceMode, kTraceMatch);
  EXPECT_THAT(tp_.Files.Items(), ElementsAre("keep.cc"));
}

TEST_F(TracePointWatchTest, OtherFilesInTheFolderAreIgnored) {
  auto watcher = Watch();
  ::testing::internal::CaptureStdout();
  WriteFile(dir_.File("conf/app.conf"), "x = 1\n");
  // A change to the file would start the writer's grace wait.
  EXPECT_FALSE(Eventually([&] { return clock_->Waiting() > 0; }, 200ms));
  watcher->Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(TracePointWatchTest, NoReloadAfterStop) {
  auto watcher = Watch();
  watcher->Stop();
  watcher->Stop();  // twice is fine
  WriteFile(path_, "TraceMode = \"None\"\n");
  EXPECT_EQ(clock_->Waiting(), 0u);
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
