// Builds the node handle and wires every module into the start-up seams of
// the process frame.
#include "biz/drive.h"
#include "apisvr/web_server.h"
#include "app/app.h"
#include "app/membership.h"
#include "biz/account_service.h"
#include "biz/accounts.h"
#include "biz/resource_service.h"
#include "biz/upload_manager.h"
#include "conduct/bring_up.h"
#include "db/ledis.h"
#include "env/env.h"
#include "log/log.h"
#include "pubsub/pubsub.h"

namespace velmor::app {

namespace {

// What the application owns beside the node handle. Written by the start-up
// on the main task and read by the shutdown task, which starts afterwards.
struct Owned {
  std::unique_ptr<apisvr::WebServer> web_server;
  conduct::Network network;  // replication, transfer, hole punching, tracker
};

// Creates the overlay node, dials its own server and the seeds, and starts
// looking for local-area peers in the background.
std::shared_ptr<pubsub::Pubsub> StartPubsub(const env::config& c, const base::Context& ctx,
                                            const std::string& peer_id,
                                            member::CredentialsPtr credentials) {
  log::C(ctx, {{"svrAddr", c.PubsubServerAddr},
               {"seeds", c.PubsubSeedPeers},
               {"discoveryPort", c.PubsubDiscoveryServerPort}})
      .Infof("pubsub init config");
  pubsub::PubsubOptions options;
  options.discoveryEnable = c.PubsubDiscoveryEnable;
  options.credentials = std::move(credentials);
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
std::shared_ptr<biz::Accounts> NewAccounts(const env::config& c, const env::Folders& folders,
                                           const base::ClockPtr& clock,
                                           const base::Context& ctx) {
  std::string key = c.TokenSigningKey;
  if (key.empty()) {
    const std::string path = folders.app + "/var/token_signing_key";
    auto [kept, err] = biz::LoadOrCreateTokenKey(path);
    if (err) log::C(ctx).WithError(err).Fatal("load token signing key failed");
    key = std::move(kept);
    log::C(ctx, {{"file", path}})
        .Warnf("TokenSigningKey is not set: tokens are signed with this node's own key; nodes "
               "sharing users need one common TokenSigningKey");
  }
  auto accounts = biz::Accounts::New(std::move(key), c.TokenIssuer, clock);
  accounts->SetPasswordIterations(c.PasswordKDFIterations);
  accounts->SetMaxWaitingLookups(c.AccountMaxWaitingLookups);
  return accounts;
}

// Stops the overlay node; the handle keeps pointing at it (read-only).
void StopPubsub(const biz::Drive& node) {
  if (node.pubsub) node.pubsub->Stop(node.ctx);
}

}  // namespace

biz::DrivePtr NewNode() {
  auto node = std::make_shared<biz::Drive>();
  node->ctx = env::Ctx;
  node->config = &env::Config;
  node->life = &env::Life;
  node->folders = env::Folders::Under(env::AppDirPath());
  CheckNetworkKeySetting(node->ctx, *node->config);
  // Null when no mail server is set, or when its setting is bad (Init has
  // reported that already).
  node->mail = env::EmailSenderFor(*node->config).first;
  node->uploads =
      std::make_shared<biz::UploadManager>(node->folders.upload, node->folders.upload + "/tmp",
                                           biz::kUploadCacheTtl, biz::kUploadCacheSweep, node->clock);
  node->uploads->SetLimits({node->config->UploadMaxPerUser, node->config->UploadMaxChunkSize});
  node->accounts = NewAccounts(*node->config, node->folders, node->clock, node->ctx);
  return node;
}

Services NodeServices() {
  auto owned = std::make_shared<Owned>();
  Services s;
  s.start_web_server = [owned](const biz::DrivePtr& node) {
    owned->web_server = std::make_unique<apisvr::WebServer>(node);
    owned->web_server->Start();
  };
  s.close_web_server = [owned](const biz::DrivePtr&) {
    if (owned->web_server) owned->web_server->Stop();
    owned->web_server.reset();  // lets go of its node handle
  };
  // The store and the peer id (db::Init), then, before those report ready,
  // the overlay node with that peer id, reporting "Pubsub": the features
  // start in the order "RawStore", "GetPeerId", "Pubsub" and become ready
  // in the reverse order, each after the handle holds its part.
  s.start_store = [](const biz::DrivePtr& node) {
    db::InitDeps deps;
    deps.ctx = node->ctx;
    deps.dir = node->folders.db_data;
    deps.new_key = [] { return env::NewKey(); };
    deps.on_status = [life = node->life](std::string_view feature, std::string_view status) {
      life->ChangeStatus(feature, status);
    };
    deps.on_opened = [&node](const db::Opened& opened) {
      env::FeatureInitScope ready(*node->life, std::string(env::kFeaturePubsub));
      auto credentials = JoinNetwork(node->ctx, *node->config, node->folders.app, opened.peer_id);
      auto overlay = StartPubsub(*node->config, node->ctx, opened.peer_id, credentials);
      node::SetStoreParts(*node, opened);
      node->credentials = std::move(credentials);
      node->pubsub = std::move(overlay);
    };
    db::Init(deps);
  };
  // The network bring-up: replication (reporting "Repair" ready), the file
  // transfer, hole punching and this node's tracker.
  s.start_network = [owned](const biz::DrivePtr& node) { owned->network.Init(node); };
  // The drive services: the verification-code maintainer and watching every
  // known user.
  // The trash hook first, so content is released for resources that the
  // replication trashes from the start; then the account services.
  s.start_drive = [](const biz::DrivePtr& node) {
    biz::InstallTrashHandler(node);
    biz::Init(*node);
  };
  s.close_store = [owned](const biz::DrivePtr& node) {
    owned->network.Stop(node, std::chrono::seconds(1));
    db::CloseLedisDB(node->store);
    StopPubsub(*node);
  };
  return s;
}

}  // namespace velmor::app
