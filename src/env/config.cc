#include "env/config.h"

#include <limits>

#include "log/log.h"

namespace velmor::env {
namespace {

int DefaultPort(const AppConfig& conf, std::string_view key, int def) {
  std::optional<std::int64_t> v = conf.Int(key);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return def;
  }
  return static_cast<int>(*v);
}

}  // namespace

config BuildConfig(const AppConfig& conf) {
  config c;
  c.IsOfficialPeer = conf.DefaultBool("IsOfficialPeer", c.IsOfficialPeer);
  c.OfficialPeerAddr = conf.DefaultString("OfficialPeerAddr", c.OfficialPeerAddr);
  c.PubsubServerAddr = conf.DefaultString("PubsubServerAddr", c.PubsubServerAddr);
  c.PubsubSeedPeers = conf.DefaultStrings("PubsubSeedPeers", c.PubsubSeedPeers);
  c.PubsubDiscoveryServerPort =
      DefaultPort(conf, "PubsubDiscoveryServerPort", c.PubsubDiscoveryServerPort);
  c.RemoteTrackerUDPAddrs = conf.DefaultStrings("RemoteTrackerUDPAddrs", c.RemoteTrackerUDPAddrs);
  c.RemoteTrackerTCPAddrs = conf.DefaultStrings("RemoteTrackerTCPAddrs", c.RemoteTrackerTCPAddrs);
  c.TrackerServerUDPPort = DefaultPort(conf, "TrackerServerUDPPort", c.TrackerServerUDPPort);
  c.TrackerServerTCPPort = DefaultPort(conf, "TrackerServerTCPPort", c.TrackerServerTCPPort);
  c.EmailSenderHost = conf.DefaultString("EmailSenderHost", c.EmailSenderHost);
  c.EmailSenderUser = conf.DefaultString("EmailSenderUser", c.EmailSenderUser);
  c.EmailSenderPassword = conf.DefaultString("EmailSenderPassword", c.EmailSenderPassword);

  c.TokenSigningKey = conf.DefaultString("TokenSigningKey", c.TokenSigningKey);
  c.TokenIssuer = conf.DefaultString("TokenIssuer", c.TokenIssuer);
  c.HTTPAddr = conf.DefaultString("HTTPAddr", c.HTTPAddr);
  c.HTTPSCertFile = conf.DefaultString("HTTPSCertFile", c.HTTPSCertFile);
  c.HTTPSKeyFile = conf.DefaultString("HTTPSKeyFile", c.HTTPSKeyFile);
  c.PubsubDiscoveryEnable = conf.DefaultBool("PubsubDiscoveryEnable", c.PubsubDiscoveryEnable);
  c.HTTPAllowedHosts = conf.DefaultStrings("HTTPAllowedHosts", c.HTTPAllowedHosts);
  c.RPCMaxWaitingPerClient =
      DefaultPort(conf, "RPCMaxWaitingPerClient", c.RPCMaxWaitingPerClient);
  c.RPCMaxWaiting = DefaultPort(conf, "RPCMaxWaiting", c.RPCMaxWaiting);
  c.EmailSenderCAFile = conf.DefaultString("EmailSenderCAFile", c.EmailSenderCAFile);
  c.RepairMaxFutureLMT = DefaultPort(conf, "RepairMaxFutureLMT", c.RepairMaxFutureLMT);
  if (c.RepairMaxFutureLMT < 1) c.RepairMaxFutureLMT = config{}.RepairMaxFutureLMT;
  c.UploadMaxPerUser = DefaultPort(conf, "UploadMaxPerUser", c.UploadMaxPerUser);
  if (c.UploadMaxPerUser < 1) c.UploadMaxPerUser = config{}.UploadMaxPerUser;
  c.UploadMaxChunkSize = conf.DefaultInt("UploadMaxChunkSize", c.UploadMaxChunkSize);
  if (c.UploadMaxChunkSize < 1) c.UploadMaxChunkSize = config{}.UploadMaxChunkSize;

  c.AppName = conf.DefaultString("AppName", c.AppName);
  c.HTTPPort = DefaultPort(conf, "HTTPPort", c.HTTPPort);
  c.EnableHTTPS = conf.DefaultBool("EnableHTTPS", c.EnableHTTPS);
  c.RunMode = conf.RunMode();
  c.ViewsPath = conf.String("viewspath");
  if (c.RunMode == "dev") c.StaticDirs["/swagger"] = "swagger";
  return c;
}

log::Level LogLevelForRunMode(std::string_view run_mode) {
  return run_mode == "dev" ? log::Level::kDebug : log::Level::kInfo;
}

void LogDisabledFeatures(const base::Context& ctx, const config& conf) {
  auto off = [&](std::string_view setting, std::string_view what) {
    log::C(ctx)
        .WithField("setting", std::string(setting))
        .Infof("{} stays off: {} is empty", what, setting);
  };
  if (conf.OfficialPeerAddr.empty() && !conf.IsOfficialPeer) {
    off("OfficialPeerAddr", "version check and self-upgrade");
  }
  if (conf.PubsubSeedPeers.empty()) off("PubsubSeedPeers", "dialling seed peers");
  if (conf.RemoteTrackerUDPAddrs.empty()) off("RemoteTrackerUDPAddrs", "remote UDP trackers");
  if (conf.RemoteTrackerTCPAddrs.empty()) off("RemoteTrackerTCPAddrs", "remote TCP trackers");
  if (conf.EmailSenderHost.empty()) off("EmailSenderHost", "sending e-mail");
}

}  // namespace velmor::env
