// Wires every module into the start-up seams of the process frame.
#include "app/app.h"
#include "biz/upload_manager.h"
#include "db/ledis.h"
#include "env/env.h"
#include "log/log.h"

namespace velmor::app {

Services NodeServices() {
  Services s;
  s.start_store = [] {
    db::Init(db::InitDeps{
        env::Ctx,
        env::DBDataDir(),
        [] { return env::NewKey(); },
        [](std::string_view feature, std::string_view status) {
          env::Life.ChangeStatus(feature, status);
        },
        [](const base::Context& ctx, const std::string&) {
          log::C(ctx, {{"svrAddr", env::Config.PubsubServerAddr},
                       {"seeds", env::Config.PubsubSeedPeers},
                       {"discoveryPort", env::Config.PubsubDiscoveryServerPort}})
              .Infof("pubsub init config");
        },
    });
  };
  s.start_drive = [] {
    biz::UploadManagerIns().Init(env::UploadStoreDir(), env::UploadStoreDir() + "/tmp");
  };
  s.close_store = [] { db::CloseLedisDB(); };
  return s;
}

}  // namespace velmor::app
