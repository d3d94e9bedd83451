// settings: the one table of the node's settings. Each row gives the
// setting's name (the record member and, matched without regard to case,
// the key in the configuration file), its C++ type, its default, its type
// as documented, its bounds and a one-line meaning. The table generates the
// members of env::config, drives BuildConfig, and is checked against the
// README's settings table and the comments of the bundled conf/app.conf.
//
// Thread-safety: constant data; Settings() may be called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::env {

// What happens to an integer setting outside its bounds.
struct Bounds {
  enum class Outside : std::int8_t {
    kAllowed,  // no bounds
    kDefault,  // the default applies instead
    kClamp,    // the nearest bound applies instead
  };
  Outside outside = Outside::kAllowed;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();

  static constexpr Bounds None() { return {}; }
  // Values below `min` mean the default.
  static constexpr Bounds AtLeast(std::int64_t min) { return {Outside::kDefault, min}; }
  // Values are kept between `min` and `max`.
  static constexpr Bounds Between(std::int64_t min, std::int64_t max) {
    return {Outside::kClamp, min, max};
  }

  // `value` within these bounds, `def` being the default.
  constexpr std::int64_t Apply(std::int64_t value, std::int64_t def) const {
    if (value >= min && value <= max) return value;
    if (outside == Outside::kDefault) return def;
    return value < min ? min : max;
  }
};

// X(Member, C++ type, default, documented type, bounds, meaning). A
// meaning stays one line of the configuration file (at most 197 characters).
// clang-format off
#define VELMOR_SETTINGS(X) \
  /* ---- web server ---- */ \
  X(AppName, std::string, "velmor", "text", None(), \
    "Application name, shown in the \"ready\" line.") \
  X(RunMode, std::string, "prod", "text", None(), \
    "Run mode: \"prod\", or \"dev\" (debug lines, and the \"swagger\" folder served at /swagger).") \
  X(HTTPAddr, std::string, "", "text", None(), \
    "Listen address of the web server; empty listens on all interfaces.") \
  X(HTTPPort, int, 8080, "integer", None(), \
    "Listen port of the web server; the browser is opened at http://localhost:<port>/loading.") \
  X(EnableHTTPS, bool, false, "switch", None(), \
    "Serve HTTPS instead of HTTP (then HTTPSCertFile and HTTPSKeyFile are needed).") \
  X(HTTPSCertFile, std::string, "", "path", None(), \
    "PEM certificate chain of the HTTPS server.") \
  X(HTTPSKeyFile, std::string, "", "path", None(), \
    "PEM private key of the HTTPS server.") \
  X(ViewsPath, std::string, "", "path", None(), \
    "Folder of the browser UI files, relative to the application folder.") \
  X(HTTPAllowedHosts, std::vector<std::string>, {}, "list of host names", None(), \
    "Host names the web server accepts besides localhost and loopback addresses (\"a;b\" list); empty: none.") \
  X(RPCMaxWaitingPerClient, int, 64, "integer", None(), \
    "RPC calls waiting for a push (long polls) per client address.") \
  X(RPCMaxWaiting, int, 512, "integer", None(), \
    "RPC calls waiting for a push, all clients together.") \
  /* ---- peer network ---- */ \
  X(IsOfficialPeer, bool, false, "switch", None(), \
    "This node is the official peer (answers version queries, never opens the browser).") \
  X(OfficialPeerAddr, std::string, "", "URL", None(), \
    "Base URL of the official peer, e.g. http://peer.example.org:8080; empty: no version check or upgrade.") \
  X(NetworkKey, std::string, "", "64 hex digits or open", None(), \
    "Key of this node's private network: nodes talk only to nodes with the same key; empty: a key of its own kept in var/network_key; open: the unencrypted open network.") \
  X(PubsubServerAddr, std::string, ":14159", "host:port", None(), \
    "Listen address of this node's publish/subscribe server.") \
  X(PubsubSeedPeers, std::vector<std::string>, {}, "list of host:port", None(), \
    "Seed peers dialled at start (\"host:port\" list); empty: this node is a seed itself.") \
  X(PubsubDiscoveryEnable, bool, true, "switch", None(), \
    "Find peers on the local network by UDP broadcast.") \
  X(PubsubDiscoveryServerPort, int, 12050, "integer", None(), \
    "UDP port of LAN discovery.") \
  X(RemoteTrackerUDPAddrs, std::vector<std::string>, {}, "list of host:port", None(), \
    "Trackers asked over UDP (\"host:port\" list); empty: none.") \
  X(RemoteTrackerTCPAddrs, std::vector<std::string>, {}, "list of host:port", None(), \
    "Trackers asked over TCP (\"host:port\" list); empty: none.") \
  X(TrackerServerUDPPort, int, 12060, "integer", None(), \
    "UDP port of this node's own tracker (the tracker is off when both ports are below 1).") \
  X(TrackerServerTCPPort, int, 12061, "integer", None(), \
    "TCP port of this node's own tracker.") \
  X(TrackerListenAddr, std::string, "", "text", None(), \
    "Listen address of this node's own tracker; empty listens on all interfaces.") \
  /* ---- user tokens and accounts ---- */ \
  X(TokenSigningKey, std::string, "", "text", None(), \
    "HMAC-SHA256 key of user tokens; empty: a random key kept under var/ (nodes sharing users need one common key).") \
  X(TokenIssuer, std::string, "velmor", "text", None(), \
    "Issuer written into user tokens (\"iss\").") \
  X(PasswordKDFIterations, int, 600000, "integer", Between(1000, 10000000), \
    "PBKDF2-HMAC-SHA256 iterations of new password digests (1000 to 10000000; tests use 1000 to stay fast).") \
  X(AccountMaxWaitingLookups, int, 32, "integer", Between(1, 4096), \
    "User lookups that may wait for other nodes at once (about 31 s each; 1 to 4096); more fail at once.") \
  /* ---- e-mail (verification codes) ---- */ \
  X(EmailSenderHost, std::string, "", "host:port", None(), \
    "Outgoing mail server as \"host:port\" (port 465: TLS from the start; otherwise STARTTLS); empty: no mail.") \
  X(EmailSenderUser, std::string, "", "text", None(), \
    "SMTP user name and \"From\" address.") \
  X(EmailSenderPassword, std::string, "", "text", None(), \
    "SMTP password (sent only over TLS, or to a server on this machine).") \
  X(EmailSenderCAFile, std::string, "", "path", None(), \
    "Extra CA bundle (PEM) to verify the mail server with; empty: the system's.") \
  /* ---- replication and uploads ---- */ \
  X(RepairMaxFutureLMT, int, 600, "integer (seconds)", AtLeast(1), \
    "Seconds a received field's last-modify time may lie ahead of this node's clock; values below 1 mean the default.") \
  X(UploadMaxPerUser, int, 32, "integer", AtLeast(1), \
    "Chunked uploads one user may have open at once on this node; values below 1 mean the default.") \
  X(UploadMaxChunkSize, std::int64_t, 8388608, "integer (bytes)", AtLeast(1), \
    "Largest chunk body of a chunked upload, in bytes; values below 1 mean the default.")
// clang-format on

// One row of the table, as data.
struct Setting {
  std::string_view name;     // record member; the file key, case aside
  std::string_view type;     // as documented: "integer", "switch", "list of host:port", ...
  std::string default_text;  // the default as written in the file; "" when empty
  Bounds bounds;             // integer settings only
  std::string_view meaning;  // one line
};

// The rows in table order.
const std::vector<Setting>& Settings();

}  // namespace velmor::env
