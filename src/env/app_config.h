// AppConfig: the loaded INI configuration file, read the way the web
// server and the node read it.
//
// Sections and keys are matched without regard to case; keys before the
// first section belong to the section "default". A key is looked up first
// in the section named after the run mode (the "RunMode" key, "prod" when
// absent), then at top level. An empty value counts as absent; an integer
// or boolean that does not parse counts as absent (the top-level value is
// then tried). Lists are one value with the elements separated by ";".
//
// File rules: "key = value" lines, "[section]" headers, whole-line comments
// starting with ";" or "#". A ";" that follows a blank ends the value (an
// inline comment), so list elements are written "a;b" or "a; b", never
// "a ;b". Leading blanks are ignored. A line may hold at most 199
// characters. A value wrapped in double quotes loses them.
//
// One AppConfig is current for the process (AppConf); it is replaced only
// during start-up.
//
// Thread-safety: an AppConfig is immutable after loading; AppConf and
// SetAppConf may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::env {

class AppConfig {
 public:
  // An empty configuration: every key is absent, run mode "prod".
  AppConfig() = default;

  // Parses INI text. Errors name the first malformed line; nothing is kept then.
  static std::pair<std::shared_ptr<AppConfig>, base::Error> Parse(std::string_view text);
  // Reads and parses the file at `path`. Errors: the file cannot be read
  // (the text starts with "open " or "read ") or it is malformed.
  static std::pair<std::shared_ptr<AppConfig>, base::Error> LoadFile(const std::string& path);

  // The run mode: the top-level "RunMode" value, or "prod".
  const std::string& RunMode() const { return run_mode_; }

  // The value of `key` (run-mode section first), or "" when absent or empty.
  std::string String(std::string_view key) const;
  // The value as a decimal integer, or nullopt when absent or unparsable.
  std::optional<std::int64_t> Int(std::string_view key) const;
  // The value as a boolean ("1", "t", "true", "y", "yes", "on" and "0",
  // "f", "false", "n", "no", "off", in any case), or nullopt.
  std::optional<bool> Bool(std::string_view key) const;
  // The ";"-separated elements, each trimmed; empty elements are dropped.
  std::vector<std::string> Strings(std::string_view key) const;

  std::string DefaultString(std::string_view key, std::string_view def) const;
  std::int64_t DefaultInt(std::string_view key, std::int64_t def) const;
  bool DefaultBool(std::string_view key, bool def) const;
  std::vector<std::string> DefaultStrings(std::string_view key, std::vector<std::string> def) const;

  // The value of `key` in `section` alone, or nullopt when it is not there.
  std::optional<std::string> Raw(std::string_view section, std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;
  const std::string* Find(std::string_view section, std::string_view key) const;

  std::map<std::string, Section, std::less<>> sections_;  // lower-case names
  std::string run_mode_ = "prod";
};

// The current configuration (never null; empty until one is loaded).
std::shared_ptr<const AppConfig> AppConf();
// Makes `conf` current (null means an empty configuration).
void SetAppConf(std::shared_ptr<const AppConfig> conf);

// Loads the file at `path` and makes it current. On an error the current
// configuration stays in force.
base::Error LoadAppConfig(const std::string& path);

// The configuration the web server starts with: "conf/app.conf" under the
// working directory, else under the application folder, else an empty one.
// Answers the path loaded, or "" when none was.
std::string LoadStartupAppConfig();

}  // namespace velmor::env
