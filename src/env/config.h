// config: the node configuration record, drawn from the configuration file
// with a default for every key, plus the web server keys the node relies on.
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
#include "log/logger.h"

namespace velmor::env {

// The node configuration record: the twelve node keys, the further node
// settings and the web server keys, each with its default.
struct config {
  // ---- node keys ----
  bool IsOfficialPeer = false;
  std::string OfficialPeerAddr;                    // base URL, no trailing "/"; empty: none
  std::string PubsubServerAddr = ":14159";         // overlay listen address
  std::vector<std::string> PubsubSeedPeers;        // "host:port" entries
  int PubsubDiscoveryServerPort = 12050;           // LAN discovery UDP port
  std::vector<std::string> RemoteTrackerUDPAddrs;  // "host:port" entries
  std::vector<std::string> RemoteTrackerTCPAddrs;  // "host:port" entries
  int TrackerServerUDPPort = 12060;                // own tracker; off when both ports < 1
  int TrackerServerTCPPort = 12061;
  std::string EmailSenderHost;  // "host:port"; empty: no mail
  std::string EmailSenderUser;  // SMTP user and "From" address
  std::string EmailSenderPassword;

  // ---- further node settings ----
  std::string TokenSigningKey;         // empty: a generated key kept under var/
  std::string TokenIssuer = "velmor";  // the tokens' "iss"
  std::string HTTPAddr;                // web server listen address; empty: all interfaces
  std::string HTTPSCertFile;           // used when EnableHTTPS is on
  std::string HTTPSKeyFile;
  bool PubsubDiscoveryEnable = true;  // LAN discovery on or off
  std::vector<std::string> HTTPAllowedHosts;  // host names accepted besides loopback ones
  int RPCMaxWaitingPerClient = 64;            // RPC calls waiting for a push, per client address
  int RPCMaxWaiting = 512;                    // RPC calls waiting for a push, in all
  std::string EmailSenderCAFile;      // extra CA bundle for the mail server; empty: system's
  int RepairMaxFutureLMT = 600;  // seconds a received field's LMT may lie ahead of this clock
  int UploadMaxPerUser = 32;                  // chunked uploads one user may have open at once
  std::int64_t UploadMaxChunkSize = 8 << 20;  // largest chunk body of a chunked upload, bytes

  // ---- web server keys ----
  std::string AppName = "velmor";
  int HTTPPort = 8080;
  bool EnableHTTPS = false;  // switches the scheme of local URLs
  std::string RunMode = "prod";
  std::string ViewsPath;  // "viewspath": UI files, relative to the app folder
  // URL prefix -> folder (relative to the app folder) served as static
  // files: "/static" always, "/swagger" in run mode "dev".
  std::map<std::string, std::string> StaticDirs = {{"/static", "static"}};
  bool DirectoryIndex = true;  // folder listings in the static folders
};

// The record drawn from `conf`: each key's value, or the default when the
// key is absent, empty or does not parse (ports out of int range too).
config BuildConfig(const AppConfig& conf);

// The logger's level in run mode `run_mode`: debug in "dev", info otherwise
// (a production node does not write debug lines, whatever the trace points).
log::Level LogLevelForRunMode(std::string_view run_mode);

// Logs one info line for each feature that stays off because its host
// setting is empty (version check, seed peers, remote trackers, e-mail).
void LogDisabledFeatures(const base::Context& ctx, const config& conf);

}  // namespace velmor::env
