#include "biz/drive.h"
#include "app/app.h"
#include "app/membership.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/go.h"
#include "base/signal.h"
#include "env/env.h"
#include "io/runtime.h"
#include "log/log.h"

namespace velmor::app {

namespace {

void RunHook(const Hook& hook, const biz::DrivePtr& node) {
  if (hook) hook(node);
}

// The I/O threads every socket of the node runs on.
constexpr int kIoThreads = 2;

// Closes what runs, in order, on a thread of its own, then drains the task
// pool; both within kShutdownBound. The closing thread takes the caller's
// handle and drops it last, so the node's parts (the overlay node waits for
// its tasks) are released within the bound.
void Shutdown(const Services& services, biz::DrivePtr node) {
  auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
  auto done = std::make_shared<base::Signal>();
  // Not a pool task: the pool is drained after it, and a pool task would
  // wait for itself.
  std::thread([services, node = std::move(node), done]() mutable {
    RunHook(services.close_store, node);
    env::Clear();
    RunHook(services.close_web_server, node);
    // Last: every server and connection on the runtime is closed by now.
    if (node->io) node->io->Stop();
    node.reset();
    done->Fire();
  }).detach();
  bool completed = done->WaitFor(kShutdownBound);
  if (completed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    completed = base::DrainPool(std::max(left, std::chrono::milliseconds(0)));
  }
  if (completed) {
    log::C(env::Ctx).Debugf("app exit completed");
  } else {
    log::C(env::Ctx).Debugf("app exit timeout");
  }
  log::StopTracePointFile();
}

}  // namespace

int Run(int argc, char** argv, const Services& services) {
  // Block the exit signals before any thread starts, so only WaitExit sees them.
  env::BlockExitSignals();
  env::IgnoreBrokenPipes();
  env::SetAppDirPath(env::AppDirFromArgv0(argc > 0 ? argv[0] : ""));
  env::LoadStartupAppConfig();

  auto [cl, err] = env::ParseCommandLine(argc, argv);
  if (err || cl.Help) {
    if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::fputs(env::Usage(argc > 0 ? argv[0] : "velmor").c_str(), stderr);
    return cl.Help ? 0 : 2;
  }
  // Works beside a running node: it only reads (or first makes) the key.
  if (cl.PrintNetworkKey) return PrintNetworkKey(cl.AppConf, env::AppDirPath());

  if (env::IsAlreadyRunning()) return 0;
  env::Init(cl.AppConf);
  biz::DrivePtr node = NewNode();
  node->io = io::Runtime::Start({.threads = kIoThreads, .name = "io"});

  RunHook(services.start_web_server, node);
  if (!env::Config.IsOfficialPeer) env::OpenBrowser();

  RunHook(services.start_store, node);
  RunHook(services.start_network, node);
  RunHook(services.start_drive, node);
  log::C(env::Ctx).Infof("{} {} ready.", env::Config.AppName, env::CurrentVersion);

  env::WaitExit();
  Shutdown(services, std::move(node));
  return 0;
}

}  // namespace velmor::app
