#include "env/env.h"

#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "env/browser.h"
#include "flow/flow.h"
#include "log/log.h"

namespace velmor::env {

base::Context Ctx;
base::CancelFunc Cancel;
config Config;
version::Version CurrentVersion;
life Life;
std::shared_ptr<crashHandler> CrashHandler;

namespace {

namespace fs = std::filesystem;

sigset_t ExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The exit-signal queue. One slot, so that a value that arrives before
// WaitExit runs is not lost, and so that putting a value never blocks.
base::Chan<int>& ExitQueue() {
  static base::Chan<int> queue(1);
  return queue;
}

// Runs for the rest of the process: takes the exit signals and queues them.
void StartSignalThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = ExitSignals();
    // The new thread inherits the mask; the signals must stay blocked
    // there for sigwait to receive them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) ExitQueue().TrySend(sig);
      }
    }).detach();
  });
}

[[noreturn]] void Raise(const base::Error& err) {
  throw std::runtime_error(err.Text());
}

// Steps 5 to 9 of Init; a failure is raised for the crash handler.
void initRest(const std::string& appconf) {
  // Configuration: a missing file keeps the start-up configuration quietly.
  std::error_code ec;
  if (fs::exists(appconf, ec)) {
    if (base::Error err = LoadAppConfig(appconf)) {
      log::C(Ctx, {{"error", err}, {"file", appconf}}).Warnf("load app config failed");
    }
  }
  Config = BuildConfig(*AppConf());
  log::StandardLogger().SetLevel(LogLevelForRunMode(Config.RunMode));

  // Global values. The registry comes first so that a failure below still
  // leaves the node reporting its features as not ready.
  Life.AddNeedInitFeatures({std::string(kFeatureRawStore), std::string(kFeatureGetPeerId),
                            std::string(kFeaturePubsub), std::string(kFeatureRepair)});
  ExitQueue();
  // The mail settings are checked now, so a bad one stops the start-up
  // here; the application builds the node's sender from them.
  if (base::Error mail_err = EmailSenderFor(Config).second) Raise(mail_err);
  LogDisabledFeatures(Ctx, Config);

  // Folders.
  std::string app = AppDirPath();
  for (const char* sub : {"var", "var/db_data", "var/log", "var/upload", "var/upload/tmp"}) {
    if (base::Error err = MakeSureDir((fs::path(app) / sub).string())) Raise(err);
  }

  // No diagnostics agent runs: the node offers no process-inspection port.

  // Version.
  auto [current, err] = version::ParseString(kVersionString);
  if (err) Raise(err);
  CurrentVersion = current;
  if (base::Error tip_err = CurrentVersion.LoadReleaseTip(ReleaseTipDir())) {
    log::C(Ctx).WithField("error", tip_err).Errorf("load current version release tip failed");
  }
}

}  // namespace

void Init(const std::string& appconf) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Ctx = log::NewContext(ctx, "root");
  Cancel = cancel;

  std::string app = AppDirPath();
  log::SetOutput({log::Console, log::FileBackend(log::FileRotate{
                                    .Filename = LogDir() + "/app.log",
                                    .MaxSize = 50,
                                    .MaxBackups = 10,
                                    .MaxAge = 1,
                                    .LocalTime = false,
                                    .Compress = false,
                                })});
  log::SetTracePointFile((fs::path(app) / "conf/log_trace.toml").string());

  auto handler = std::make_shared<crashHandler>(LogDir() + "/app_crash.log");
  CrashHandler = handler;
  flow::CrashHandler report = [handler](const std::string& value, const std::string& stack) {
    handler->Print2ConsoleAndFile(value, stack);
  };
  flow::SetDefaultCrashHandler(report);

  flow::DoRecover(
      report, [&] { initRest(appconf); }, "env.Init");
}

void Clear() {
  if (Cancel) Cancel();
  if (CrashHandler) CrashHandler->CloseCrashFile();
}

std::pair<std::shared_ptr<const emailSender>, base::Error> EmailSenderFor(const config& c) {
  if (c.EmailSenderHost.empty()) return {nullptr, {}};
  auto [sender, err] = NewEmailSender(c.EmailSenderHost, c.EmailSenderUser, c.EmailSenderPassword);
  if (err) return {nullptr, err};
  sender->CAFile = c.EmailSenderCAFile;
  return {std::move(sender), {}};
}

void BlockExitSignals() {
  sigset_t set = ExitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int WaitExit() {
  StartSignalThread();
  std::optional<int> sig = ExitQueue().Recv();
  log::C(Ctx).Infof("env receive exit signal.");
  return sig.value_or(0);
}

void RequestExit(int sig) {
  ExitQueue().TrySend(sig);
}

}  // namespace velmor::env
