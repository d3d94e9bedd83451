#include "app/app.h"

#include <cstdio>

#include "base/go.h"
#include "base/signal.h"
#include "env/env.h"
#include "log/log.h"

namespace velmor::app {

namespace {

void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// Closes what runs, in order, on its own task; the caller bounds the wait.
void Shutdown(const Services& services) {
  auto done = std::make_shared<base::Signal>();
  base::Go([services, done] {
    RunHook(services.close_store);
    env::Clear();
    RunHook(services.close_web_server);
    done->Fire();
  });
  if (done->WaitFor(kShutdownBound)) {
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
  env::SetAppDirPath(env::AppDirFromArgv0(argc > 0 ? argv[0] : ""));
  env::LoadStartupAppConfig();

  if (env::IsAlreadyRunning()) return 0;

  auto [cl, err] = env::ParseCommandLine(argc, argv);
  if (err || cl.Help) {
    if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::fputs(env::Usage(argc > 0 ? argv[0] : "velmor").c_str(), stderr);
    return cl.Help ? 0 : 2;
  }
  env::Init(cl.AppConf);

  RunHook(services.start_web_server);
  if (!env::Config.IsOfficialPeer) env::OpenBrowser();

  RunHook(services.start_store);
  RunHook(services.start_network);
  RunHook(services.start_drive);
  log::C(env::Ctx).Infof("{} {} ready.", env::Config.AppName, env::CurrentVersion);

  env::WaitExit();
  Shutdown(services);
  return 0;
}

}  // namespace velmor::app
