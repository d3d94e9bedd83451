// Wires every module into the start-up seams of the process frame.
#include "app/app.h"
#include "apisvr/web_server.h"
#include "biz/upload_manager.h"
#include "db/ledis.h"
#include "db/pubsub_ins.h"
#include "env/env.h"
#include "log/log.h"

namespace velmor::app {

namespace {

// Creates the overlay node, dials its own server and the seeds, and starts
// looking for local-area peers in the background.
void StartPubsub(const base::Context& ctx, const std::string& peer_id) {
  const auto& c = env::Config;
  log::C(ctx, {{"svrAddr", c.PubsubServerAddr},
               {"seeds", c.PubsubSeedPeers},
               {"discoveryPort", c.PubsubDiscoveryServerPort}})
      .Infof("pubsub init config");
  pubsub::PubsubOptions options;
  options.discoveryEnable = c.PubsubDiscoveryEnable;
  auto [node, err] = pubsub::NewPubsub(peer_id, c.PubsubServerAddr, c.PubsubSeedPeers,
                                       c.PubsubDiscoveryServerPort, options);
  if (err) log::C(ctx).WithError(err).Fatal("start pubsub failed");
  std::shared_ptr<pubsub::Pubsub> shared = std::move(node);
  db::SetPubsubIns(shared);
  shared->Dial2SelfServer(ctx);
  shared->Dial2SeedPeer(ctx);
  shared->FindAndDial2LocalPeers(ctx);
}

void StopPubsub() {
  if (auto node = db::PubsubIns()) {
    node->Stop(env::Ctx);
    db::SetPubsubIns(nullptr);
  }
}

}  // namespace

Services NodeServices() {
  Services s;
  s.start_web_server = [] { apisvr::StartWebServer(); };
  s.close_web_server = [] { apisvr::StopWebServer(); };
  s.start_store = [] {
    db::Init(db::InitDeps{
        env::Ctx,
        env::DBDataDir(),
        [] { return env::NewKey(); },
        [](std::string_view feature, std::string_view status) {
          env::Life.ChangeStatus(feature, status);
        },
        StartPubsub,
    });
  };
  s.start_drive = [] {
    biz::UploadManagerIns().Init(env::UploadStoreDir(), env::UploadStoreDir() + "/tmp");
  };
  s.close_store = [] {
    db::CloseLedisDB();
    StopPubsub();
  };
  return s;
}

}  // namespace velmor::app
