// Builds the node handle and wires every module into the start-up seams of
// the process frame.
#include <algorithm>

#include "apisvr/web_server.h"
#include "app/app.h"
#include "biz/account_service.h"
#include "biz/accounts.h"
#include "biz/resource_service.h"
#include "biz/upload_manager.h"
#include "conduct/repair/repair_man.h"
#include "db/ledis.h"
#include "env/env.h"
#include "log/log.h"

namespace velmor::app {

namespace {

// What the application owns beside the node handle. Written by the start-up
// on the main task and read by the shutdown task, which starts afterwards.
struct Owned {
  std::unique_ptr<apisvr::WebServer> web_server;
  std::shared_ptr<repair::repairMan> repair;  // the replication manager
};

// Creates the overlay node, dials its own server and the seeds, and starts
// looking for local-area peers in the background.
std::shared_ptr<pubsub::Pubsub> StartPubsub(const env::config& c, const base::Context& ctx,
                                            const std::string& peer_id) {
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
  shared->Dial2SelfServer(ctx);
  shared->Dial2SeedPeer(ctx);
  shared->FindAndDial2LocalPeers(ctx);
  return shared;
}

// The account state from the settings. Without a TokenSigningKey the key
// kept in "var/token_signing_key" (made on first start, mode 0600) signs
// the tokens; nodes that share users need one common key.
std::shared_ptr<biz::Accounts> NewAccounts(const env::config& c, const base::Context& ctx) {
  std::string key = c.TokenSigningKey;
  if (key.empty()) {
    const std::string path = env::AppDirPath() + "/var/token_signing_key";
    auto [kept, err] = biz::LoadOrCreateTokenKey(path);
    if (err) log::C(ctx).WithError(err).Fatal("load token signing key failed");
    key = std::move(kept);
    log::C(ctx, {{"file", path}})
        .Warnf("TokenSigningKey is not set: tokens are signed with this node's own key; nodes "
               "sharing users need one common TokenSigningKey");
  }
  auto accounts = biz::Accounts::New(std::move(key), c.TokenIssuer);
  auto conf = env::AppConf();
  auto setting = [&conf](std::string_view key, std::int64_t def, std::int64_t max) {
    return static_cast<int>(std::clamp<std::int64_t>(conf->DefaultInt(key, def), 1, max));
  };
  accounts->SetPasswordIterations(setting("PasswordKDFIterations", biz::kDefaultPasswordIterations,
                                          biz::kMaxVerifyIterations));
  accounts->SetMaxWaitingLookups(
      setting("AccountMaxWaitingLookups", biz::kDefaultMaxWaitingLookups, 4096));
  return accounts;
}

// Stops the overlay node; the handle keeps pointing at it (read-only).
void StopPubsub(const node::Node& node) {
  if (node.pubsub) node.pubsub->Stop(node.ctx);
}

}  // namespace

node::NodePtr NewNode() {
  auto node = std::make_shared<node::Node>();
  node->ctx = env::Ctx;
  node->config = &env::Config;
  node->life = &env::Life;
  node->uploads =
      std::make_shared<biz::UploadManager>(env::UploadStoreDir(), env::UploadStoreDir() + "/tmp");
  node->uploads->SetLimits({node->config->UploadMaxPerUser, node->config->UploadMaxChunkSize});
  node->accounts = NewAccounts(*node->config, node->ctx);
  return node;
}

Services NodeServices() {
  auto owned = std::make_shared<Owned>();
  Services s;
  s.start_web_server = [owned](const node::NodePtr& node) {
    owned->web_server = std::make_unique<apisvr::WebServer>(node);
    owned->web_server->Start();
  };
  s.close_web_server = [owned](const node::NodePtr&) {
    if (owned->web_server) owned->web_server->Stop();
    owned->web_server.reset();  // lets go of its node handle
  };
  s.start_store = [](const node::NodePtr& node) {
    db::InitDeps deps;
    deps.ctx = node->ctx;
    deps.dir = env::DBDataDir();
    deps.new_key = [] { return env::NewKey(); };
    deps.on_status = [life = node->life](std::string_view feature, std::string_view status) {
      life->ChangeStatus(feature, status);
    };
    deps.start_pubsub = [config = node->config](const base::Context& ctx,
                                                const std::string& peer_id) {
      return StartPubsub(*config, ctx, peer_id);
    };
    deps.on_opened = [&node](const db::Opened& opened) { node::SetStoreParts(*node, opened); };
    db::Init(deps);
  };
  // The replication manager, reporting "Repair" ready (the network bring-up
  // flow will take this over).
  s.start_network = [owned](const node::NodePtr& node) {
    env::FeatureInitScope ready(*node->life, std::string(env::kFeatureRepair));
    repair::Options options;
    options.max_future_lmt = std::chrono::seconds(node->config->RepairMaxFutureLMT);
    owned->repair = repair::repairMan::New(node, options);
    node->repair = owned->repair;
  };
  // The drive services: the verification-code maintainer and watching every
  // known user.
  // The trash hook first, so content is released for resources that the
  // replication trashes from the start; then the account services.
  s.start_drive = [](const node::NodePtr& node) {
    biz::InstallTrashHandler(node);
    biz::Init(*node);
  };
  s.close_store = [owned](const node::NodePtr& node) {
    if (owned->repair) owned->repair->Stop(std::chrono::seconds(2));
    // The manager holds the node handle; letting go of it lets the node's
    // parts (and their background tasks) end before the pool is drained.
    owned->repair.reset();
    db::CloseLedisDB(node->store);
    StopPubsub(*node);
  };
  return s;
}

}  // namespace velmor::app
