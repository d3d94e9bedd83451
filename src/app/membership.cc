/*
 * Handles the node's network key in three places: checking the configured setting, loading the
 * membership at start-up from that setting and the app's "var" folder, and printing the key for
 * the command-line option. Setting and load failures end the process through Fatal, while the
 * print path reports errors on stderr and returns 1. An empty setting or kOpenNetwork passes the
 * check without parsing.
 */
#include "app/membership.h"

#include <cstdio>
#include <filesystem>

#include "env/app_config.h"
#include "log/log.h"
#include "member/network_key.h"

namespace velmor::app {

namespace fs = std::filesystem;

namespace {

std::string VarDir(const std::string& app_dir) { return (fs::path(app_dir) / "var").string(); }

}  // namespace

void CheckNetworkKeySetting(const base::Context& ctx, const env::config& c) {
  // Only values other than empty and kOpenNetwork are parsed; any of those that fails to parse
  // stops the process.
  if (c.NetworkKey.empty() || c.NetworkKey == member::kOpenNetwork) return;
  if (auto err = member::ParseNetworkKey(c.NetworkKey).second) {
    log::C(ctx).WithError(err).Fatal("bad NetworkKey setting");
  }
}

member::CredentialsPtr JoinNetwork(const base::Context& ctx, const env::config& c,
                                   const std::string& app_dir, const std::string& peer_id) {
  auto [membership, err] = member::LoadMembership(c.NetworkKey, VarDir(app_dir), peer_id);
  if (err) log::C(ctx).WithError(err).Fatal("join network failed");
  // No credentials means the open network, so callers get nullptr and run without encryption.
  if (!membership.credentials) {
    log::C(ctx).Warnf(
        "NetworkKey is open: this node takes part in the open network; its links are not "
        "encrypted and any host that reaches its overlay port can read and change the users and "
        "files this node replicates");
    return nullptr;
  }
  log::C(ctx, {{"network", membership.credentials->network_name}, {"peerId", peer_id}})
      .Infof("joined private network");
  // A key read from the var folder means no NetworkKey was set, so the node forms a network of its
  // own.
  if (membership.key_from_file) {
    log::C(ctx, {{"file", member::NetworkKeyPath(VarDir(app_dir))}})
        .Infof("NetworkKey is not set: this node is a network of its own; to join other nodes, "
               "give them its key (velmor -print-network-key) as their NetworkKey");
  }
  return membership.credentials;
}

int PrintNetworkKey(const std::string& appconf, const std::string& app_dir) {
  std::error_code ec;
  // A missing config file is not an error; the config is built from whatever AppConf holds, and ec
  // keeps exists from throwing.
  if (fs::exists(appconf, ec)) {
    if (auto err = env::LoadAppConfig(appconf)) {
      std::fprintf(stderr, "load app config %s failed: %s\n", appconf.c_str(), err.Text().c_str());
      return 1;
    }
  }
  const env::config c = env::BuildConfig(*env::AppConf());
  if (c.NetworkKey == member::kOpenNetwork) {
    std::fprintf(stderr, "this node is on the open network (NetworkKey = open): it has no key\n");
    return 1;
  }
  // A failure here is ignored through ec; NetworkKeyOf then reports any problem reading or making
  // the key file.
  fs::create_directories(VarDir(app_dir), ec);
  auto [raw, err] = member::NetworkKeyOf(c.NetworkKey, member::NetworkKeyPath(VarDir(app_dir)));
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", member::FormatNetworkKey(raw).c_str());
  return 0;
}

}  // namespace velmor::app
