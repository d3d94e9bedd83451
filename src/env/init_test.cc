// Tests of the environment initialisation in a scratch application folder,
// the crash handler and the exit-signal queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "env/env.h"
#include "flow/flow.h"
#include "log/test_util.h"

namespace velmor::env {
namespace {

namespace fs = std::filesystem;
using log::testing::ReadFile;
using log::testing::ScratchDir;
using log::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own scratch application folder. SetUp points AppDirPath at it and hands
// SetAppConf a null configuration, so every Init here starts from the same configuration in force.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_app_ = AppDirPath();
    SetAppDirPath(app_.path().string());
    SetAppConf(nullptr);
  }
  // Init writes process-wide state: log outputs, level, trace file, root context, crash handler,
  // Config and the application folder. TearDown undoes each of these so later tests in the same
  // binary do not write into this test's scratch folder.
  void TearDown() override {
    log::StopTracePointFile();
    log::SetOutput({log::Stdout});
    log::StandardLogger().SetLevel(log::Level::kDebug);
    Clear();
    SetAppConf(nullptr);
    Config = config{};
    SetAppDirPath(old_app_);
  }

  void WriteConf(std::string_view text) {
    fs::create_directories(app_.path() / "conf");
    WriteFile(app_.path() / "conf/app.conf", text);
  }
  std::string ConfPath() const { return app_.File("conf/app.conf"); }
  bool Exists(std::string_view rel) const { return fs::exists(app_.path() / rel); }

  // Runs Init and answers what it printed to standard output.
  std::string InitCapturingStdout(const std::string& appconf) {
    ::testing::internal::CaptureStdout();
    // Init never throws, so the capture below is always ended, even when a start-up step fails.
    Init(appconf);
    log::SetOutput({log::Stdout});  // later lines stay out of the capture's way
    return ::testing::internal::GetCapturedStdout();
  }

  ScratchDir app_;
  std::string old_app_;
};

// Init maps RunMode through LogLevelForRunMode. An empty file shows prod is the default; with
// "dev" the level is kDebug and the debug line reaches stdout, while with prod (kInfo) it is
// filtered out.
TEST_F(InitTest, RunModeSetsTheLogLevel) {
  struct Case {
    const char* conf;
    log::Level want;
  } cases[] = {
      {"", log::Level::kInfo},  // prod is the default run mode
      {"RunMode = prod\n", log::Level::kInfo},
      {"RunMode = dev\n", log::Level::kDebug},
  };
  for (const auto& c : cases) {
    WriteConf(c.conf);
    InitCapturingStdout(ConfPath());
    EXPECT_EQ(log::StandardLogger().GetLevel(), c.want) << c.conf;
    ::testing::internal::CaptureStdout();
    log::C(Ctx).Debugf("a debug line");
    bool written = ::testing::internal::GetCapturedStdout().find("a debug line") != std::string::npos;
    EXPECT_EQ(written, c.want == log::Level::kDebug) << c.conf;
    // Each round ends as TearDown would. Clear cancels this round's context and closes its crash
    // file before the next Init opens a new handler.
    log::StandardLogger().SetLevel(log::Level::kDebug);
    Clear();
  }
}

// The file is missing, so fs::exists is false, LoadAppConfig never runs and no warning appears.
// BuildConfig then gives the defaults, and the four registered features are all "uninit", hence
// not ready with an empty list.
TEST_F(InitTest, WithoutConfigurationFileTheDefaultsApply) {
  std::string out = InitCapturingStdout(app_.File("conf/missing.conf"));
  EXPECT_EQ(Config.HTTPPort, 8080);
  EXPECT_EQ(Config.RunMode, "prod");
  EXPECT_EQ(Config.PubsubServerAddr, ":14159");
  auto [sender, mail_err] = EmailSenderFor(Config);
  EXPECT_EQ(sender, nullptr);
  EXPECT_FALSE(mail_err);
  EXPECT_EQ(log::LogId(Ctx), "root");
  EXPECT_FALSE(Ctx.Cancelled());
  EXPECT_EQ(CurrentVersion.String(), "v1.0.0");
  EXPECT_EQ(Life.Len(), 4u);
  EXPECT_EQ(Life.IsReady(), (std::pair<bool, std::vector<std::string>>(false, {})));
  for (const char* folder : {"var", "var/db_data", "var/log", "var/upload", "var/upload/tmp"}) {
    EXPECT_TRUE(fs::is_directory(app_.path() / folder)) << folder;
  }
  // Init only reads env/version for the tip and never creates it. The trace-point file, though
  // never written by the test, is expected to exist after Init.
  EXPECT_FALSE(Exists("env/version"));
  EXPECT_TRUE(Exists("conf/log_trace.toml"));
  EXPECT_THAT(out, Not(HasSubstr("load app config failed")));
  // Hosts are empty by default: each such feature says it stays off.
  EXPECT_THAT(out, HasSubstr("sending e-mail stays off: EmailSenderHost is empty"));
  EXPECT_THAT(out, HasSubstr("version check and self-upgrade stays off"));
  // No release tip is shipped in the scratch folder.
  EXPECT_THAT(out, HasSubstr("load current version release tip failed {error:release tip file "
                             "doesn't exist:" +
                             app_.File("env/version/v1.0.0.toml") + "}"));
  // Lines also reach the rotating log file.
  EXPECT_THAT(ReadFile(app_.path() / "var/log/app.log"),
              HasSubstr("load current version release tip failed"));
  // Clear calls Cancel, which is what makes Ctx report cancelled below.
  Clear();
  EXPECT_TRUE(Ctx.Cancelled());
}

// The tip file is named after kVersionString, so "v1.0.0.toml" is what LoadReleaseTip looks for.
// The host "localhost:2525" is split into Host "localhost" and Port 2525, and EmailSenderFor
// copies the CA file onto the sender.
TEST_F(InitTest, ConfigurationAndReleaseTipAreLoaded) {
  WriteConf(
      "AppName = node1\nHTTPPort = 18080\nEmailSenderHost = localhost:2525\n"
      "EmailSenderCAFile = /etc/velmor/mail-ca.pem\n");
  fs::create_directories(app_.path() / "env/version");
  WriteFile(app_.path() / "env/version/v1.0.0.toml",
            "Version = \"v1.0.0\"\nDate = \"2024-05-01\"\nSummary = \"first\"\n");
  std::string out = InitCapturingStdout(ConfPath());
  EXPECT_EQ(Config.AppName, "node1");
  EXPECT_EQ(Config.HTTPPort, 18080);
  auto [sender, mail_err] = EmailSenderFor(Config);
  ASSERT_NE(sender, nullptr) << mail_err.Text();
  EXPECT_EQ(sender->Host, "localhost");
  EXPECT_EQ(sender->Port, 2525);
  EXPECT_EQ(sender->CAFile, "/etc/velmor/mail-ca.pem");
  EXPECT_EQ(CurrentVersion.Date(), "2024-05-01");
  EXPECT_EQ(CurrentVersion.Summary(), "first");
  EXPECT_THAT(out, Not(HasSubstr("release tip failed")));
  EXPECT_THAT(out, Not(HasSubstr("sending e-mail stays off")));
}

// The file's second line has no separator, so LoadAppConfig fails as a whole and only logs a
// warning. BuildConfig then still reads the earlier configuration: 18081, not the file's 18082.
TEST_F(InitTest, MalformedConfigurationKeepsTheOneInForce) {
  SetAppConf(AppConfig::Parse("HTTPPort = 18081\n").first);
  WriteConf("HTTPPort = 18082\nno separator here\n");
  std::string out = InitCapturingStdout(ConfPath());
  EXPECT_EQ(Config.HTTPPort, 18081);
  EXPECT_THAT(out, HasSubstr("load app config failed"));
  EXPECT_THAT(out, HasSubstr("malformed line 2"));
  EXPECT_TRUE(Exists("var/upload/tmp"));  // start-up goes on
}

// Each bad host makes EmailSenderFor return an error, and Raise throws std::runtime_error.
// DoRecover then hands the text, a blank line and a stack heading naming "env.Init" to the crash
// handler, which writes to console and crash file. The folder steps after the mail check never
// run.
TEST_F(InitTest, BadEmailHostIsReportedAndSkipsTheFolders) {
  struct Case {
    std::string host;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"localhost", "NewEmailSender failed, invalid host: localhost"},
      {"localhost:25:26", "NewEmailSender failed, invalid host: localhost:25:26"},
      {"localhost:smtp",
       "NewEmailSender failed, can't get port from host: parsing \"smtp\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The folder is removed each round, so folders left by an earlier round cannot satisfy the
    // absence checks.
    fs::remove_all(app_.path() / "var");
    WriteConf("EmailSenderHost = " + c.host + "\n");
    std::string out = InitCapturingStdout(ConfPath());
    EXPECT_THAT(out, HasSubstr(c.text + "\n\nfailure of type std::runtime_error in env.Init\n"));
    std::string crash = ReadFile(app_.path() / "var/log/app_crash.log");
    EXPECT_THAT(crash, StartsWith(c.text + "\n\nfailure of type std::runtime_error"));
    EXPECT_FALSE(Exists("var/db_data"));
    EXPECT_FALSE(Exists("var/upload"));
    // The registry was filled before the failure; the version step was skipped.
    EXPECT_EQ(Life.Len(), 4u);
    Clear();
  }
}

// A regular file at var/upload makes MakeSureDir fail and Raise stops the folder loop. The version
// step never runs, so no release-tip line is logged.
TEST_F(InitTest, FolderThatCannotBeCreatedIsReported) {
  fs::create_directories(app_.path() / "var/log");
  WriteFile(app_.path() / "var/upload", "a file where a folder belongs");
  std::string out = InitCapturingStdout(app_.File("none.conf"));
  std::string text = "create folder at " + app_.File("var/upload") + " error, detail: mkdir " +
                     app_.File("var/upload") + ": Not a directory\n";
  EXPECT_THAT(out, HasSubstr(text + "\n\n"));
  EXPECT_THAT(ReadFile(app_.path() / "var/log/app_crash.log"), StartsWith(text + "\n\n"));
  EXPECT_THAT(out, Not(HasSubstr("release tip failed")));
}

// After Init the flow engine's default handler is the env crash handler, so a failure recovered
// with it reaches both stdout and the crash file.
TEST_F(InitTest, FlowFailuresReachTheCrashFile) {
  InitCapturingStdout(app_.File("none.conf"));
  ::testing::internal::CaptureStdout();
  flow::DoRecover(flow::DefaultCrashHandler(), [] { throw std::runtime_error("step blew up"); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("step blew up\n\n"));
  EXPECT_THAT(ReadFile(app_.path() / "var/log/app_crash.log"), StartsWith("step blew up\n\n"));
}

// The console gets value, blank line, stack and a final newline, while the file gets the same
// without that newline, so consecutive reports run together as "stack 1second". After
// CloseCrashFile only the console is written.
TEST(CrashHandlerTest, AppendsEachReportAndWorksWithoutAFile) {
  ScratchDir dir;
  {
    crashHandler handler(dir.File("log/app_crash.log"));
    ::testing::internal::CaptureStdout();
    handler.Print2ConsoleAndFile("first", "stack 1");
    handler.Print2ConsoleAndFile("second", "stack 2");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first\n\nstack 1\nsecond\n\nstack 2\n");
    EXPECT_EQ(ReadFile(dir.path() / "log/app_crash.log"), "first\n\nstack 1second\n\nstack 2");
    struct stat st;
    ASSERT_EQ(::stat(dir.File("log/app_crash.log").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
    handler.CloseCrashFile();
    ::testing::internal::CaptureStdout();
    handler.Print2ConsoleAndFile("third", "stack 3");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "third\n\nstack 3\n");
    EXPECT_THAT(ReadFile(dir.path() / "log/app_crash.log"), Not(HasSubstr("third")));
  }
  // A crash file that cannot be opened: an error line, and the console still gets the report.
  WriteFile(dir.path() / "blocker", "x");
  log::testing::Captured lines;
  log::SetOutput({lines.Output()});
  // "blocker" is a regular file, so the path beneath it cannot be opened; the one captured line
  // must name that path.
  crashHandler handler(dir.File("blocker/app_crash.log"));
  ::testing::internal::CaptureStdout();
  handler.Print2ConsoleAndFile("value", "stack");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "value\n\nstack\n");
  log::SetOutput({log::Stdout});
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_THAT(lines.Lines()[0], HasSubstr("open crash file failed"));
  EXPECT_THAT(lines.Lines()[0], HasSubstr("file:" + dir.File("blocker/app_crash.log")));
}

// The queue is a static one-slot channel. The first request fills it and WaitExit takes it;
// SIGTERM then fills it again, SIGINT finds it full and is dropped, and each WaitExit logs one
// line.
TEST(ExitTest, RequestExitWakesWaitExit) {
  log::testing::Captured lines;
  log::SetOutput({lines.Output()});
  RequestExit(SIGKILL);
  EXPECT_EQ(WaitExit(), SIGKILL);
  // A second request while one waits is dropped rather than blocking.
  RequestExit(SIGTERM);
  RequestExit(SIGINT);
  EXPECT_EQ(WaitExit(), SIGTERM);
  log::SetOutput({log::Stdout});
  ASSERT_EQ(lines.Lines().size(), 2u);
  EXPECT_THAT(lines.Lines()[0], HasSubstr("env receive exit signal."));
}

TEST(ExitDeathTest, TerminationSignalsReachWaitExit) {
  // The threadsafe style re-executes the binary, so the child has one thread when BlockExitSignals
  // runs. The process-directed signal from kill then stays pending until the signal thread's
  // sigwait takes it, and the child exits 0 only if WaitExit answered that same number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    EXPECT_EXIT(
        {
          BlockExitSignals();
          ::kill(::getpid(), sig);
          std::_Exit(WaitExit() == sig ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << sig;
  }
}

// With SIGPIPE ignored, writing to a pipe whose read end is closed returns -1 with EPIPE.
// Otherwise the signal would end the child and the exit-code check would fail; exit code 2 marks a
// pipe that could not be made.
TEST(ExitDeathTest, BrokenPipesDoNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        IgnoreBrokenPipes();
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        // Writing to a pipe without a reader raises SIGPIPE unless it is ignored.
        bool epipe = ::write(fds[1], "x", 1) == -1 && errno == EPIPE;
        std::_Exit(epipe ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::env
