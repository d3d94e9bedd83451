// config: the node configuration record, drawn from the configuration file
// with a default for every key (the settings table in settings.h).
//
// Every default that would name a host (official peer, seed peers, remote
// trackers, outgoing mail server, sender address) is empty: a feature whose
// host is empty stays off, and LogDisabledFeatures says so.
//
// Thread-safety: a plain value. The process-wide record (env::Config) is
// written during start-up only and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "env/app_config.h"
#include "env/settings.h"
#include "log/logger.h"

namespace velmor::env {

// The node configuration record: one member per row of the settings table
// (settings.h), initialised with its default, plus the web server values
// derived from them.
struct config {
#define VELMOR_SETTING_MEMBER(member, type, def, doc_type, bounds, meaning) type member = def;
  VELMOR_SETTINGS(VELMOR_SETTING_MEMBER)
#undef VELMOR_SETTING_MEMBER

  // ---- derived, not read from the file ----
  // URL prefix -> folder (relative to the app folder) served as static
  // files: "/static" always, "/swagger" in run mode "dev".
  std::map<std::string, std::string> StaticDirs = {{"/static", "static"}};
  bool DirectoryIndex = true;  // folder listings in the static folders
};

// The record drawn from `conf`: each key's value, or the default when the
// key is absent, empty or does not parse. An integer is held within its
// bounds (settings.h), and keeps the default when it does not fit its
// member. The run mode is the top-level "RunMode" value (it picks the
// section).
config BuildConfig(const AppConfig& conf);

// The logger's level in run mode `run_mode`: debug in "dev", info otherwise
// (a production node does not write debug lines, whatever the trace points).
log::Level LogLevelForRunMode(std::string_view run_mode);

// Logs one info line for each feature that stays off because its host
// setting is empty (version check, seed peers, remote trackers, e-mail).
void LogDisabledFeatures(const base::Context& ctx, const config& conf);

}  // namespace velmor::env
