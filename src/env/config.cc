/*
 * Fills the node record from a loaded AppConfig by expanding the settings table into one Read call
 * per row, where the member's type picks the overload. Only integers pass through their row's
 * Bounds; strings, booleans and lists take the file value or keep the default. The run mode and
 * the static folder it adds are set after the table, and the two logging helpers only read a
 * finished record.
 */
#include "env/config.h"

#include <limits>

#include "log/log.h"

namespace velmor::env {
namespace {

// Reads one setting into `value`, which holds its default. An integer that
// does not fit its member keeps the default.
void Read(const AppConfig& conf, std::string_view key, Bounds, std::string& value) {
  value = conf.DefaultString(key, value);
}
void Read(const AppConfig& conf, std::string_view key, Bounds, bool& value) {
  value = conf.DefaultBool(key, value);
}
void Read(const AppConfig& conf, std::string_view key, Bounds, std::vector<std::string>& value) {
  value = conf.DefaultStrings(key, value);
}
void Read(const AppConfig& conf, std::string_view key, Bounds bounds, std::int64_t& value) {
  value = bounds.Apply(conf.DefaultInt(key, value), value);
}
void Read(const AppConfig& conf, std::string_view key, Bounds bounds, int& value) {
  // Read as 64-bit so a value too large for int is seen; e.g. 3000000000 left by bounds.Apply
  // keeps the default instead of wrapping.
  std::int64_t n = bounds.Apply(conf.DefaultInt(key, value), value);
  if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
    value = static_cast<int>(n);
  }
}

}  // namespace

config BuildConfig(const AppConfig& conf) {
  config c;
#define VELMOR_READ_SETTING(member, type, def, doc_type, bounds, meaning) \
  Read(conf, #member, Bounds::bounds, c.member);
  VELMOR_SETTINGS(VELMOR_READ_SETTING)
#undef VELMOR_READ_SETTING
  // The run mode picks the section, so only its top-level value counts.
  c.RunMode = conf.RunMode();
  // Only the exact, lower-case "dev" adds the swagger folder.
  if (c.RunMode == "dev") c.StaticDirs["/swagger"] = "swagger";
  return c;
}

log::Level LogLevelForRunMode(std::string_view run_mode) {
  // Compared case-sensitively, so "Dev" gives info.
  return run_mode == "dev" ? log::Level::kDebug : log::Level::kInfo;
}

void LogDisabledFeatures(const base::Context& ctx, const config& conf) {
  auto off = [&](std::string_view setting, std::string_view what) {
    log::C(ctx)
        .WithField("setting", std::string(setting))
        .Infof("{} stays off: {} is empty", what, setting);
  };
  // Not reported when this node is itself the official peer.
  if (conf.OfficialPeerAddr.empty() && !conf.IsOfficialPeer) {
    off("OfficialPeerAddr", "version check and self-upgrade");
  }
  if (conf.PubsubSeedPeers.empty()) off("PubsubSeedPeers", "dialling seed peers");
  if (conf.RemoteTrackerUDPAddrs.empty()) off("RemoteTrackerUDPAddrs", "remote UDP trackers");
  if (conf.RemoteTrackerTCPAddrs.empty()) off("RemoteTrackerTCPAddrs", "remote TCP trackers");
  if (conf.EmailSenderHost.empty()) off("EmailSenderHost", "sending e-mail");
}

}  // namespace velmor::env
