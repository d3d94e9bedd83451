// Version: a release's three-part number ("v<major>.<minor>.<patch>"), its
// release tip (date and summary) and the packages registered per platform.
//
// A Version is a value: copying it copies the numbers, the tip and a snapshot
// of the registered packages. Parse one with ParseString or take it from a
// package file name with ParseVelmorZipName.
//
// Thread-safety: AddPlatform and Platform may run concurrently from any
// number of threads (the package map has its own lock). LoadReleaseTip
// writes the date and summary and must finish before other threads read
// them (it runs once at start-up). Copying or assigning while another thread
// calls AddPlatform on the same object is safe; other concurrent writes are not.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "env/version/release.h"

namespace velmor::env::version {

class Version {
 public:
  Version() = default;
  Version(std::int64_t major, std::int64_t minor, std::int64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}
  Version(const Version& other);
  Version& operator=(const Version& other);

  // "v<major>.<minor>.<patch>".
  std::string String() const;

  std::int64_t Major() const { return major_; }
  std::int64_t Minor() const { return minor_; }
  std::int64_t Patch() const { return patch_; }
  // Release date and summary from the release tip; empty until loaded.
  const std::string& Date() const { return date_; }
  const std::string& Summary() const { return summary_; }

  // The three numbers are equal (date, summary and packages are ignored).
  bool Equal(const Version& other) const;
  // This version is newer: major, then minor, then patch, compared numerically.
  bool After(const Version& other) const;

  // Fills date and summary from "<dir>/<String()>.toml". Errors: the file is
  // missing, it is not valid TOML, or its Version key differs from String()
  // (date and summary then stay unchanged).
  base::Error LoadReleaseTip(const std::string& dir);

  // Registers this version's package for `platform` and `arch`, found in
  // `dir` under PackageName(...): its name, SHA-1 and size. A pair already
  // registered is not read again (the first digest stays until restart).
  // Errors: the file is missing, cannot be opened or cannot be read.
  base::Error AddPlatform(const std::string& dir, std::string_view platform, std::string_view arch);

  // The package registered for the pair, and whether there is one.
  std::pair<FileInfo, bool> Platform(std::string_view platform, std::string_view arch) const;

 private:
  std::int64_t major_ = 0;
  std::int64_t minor_ = 0;
  std::int64_t patch_ = 0;
  std::string date_;
  std::string summary_;
  mutable std::shared_mutex platforms_mu_;
  std::map<std::string, FileInfo, std::less<>> platforms_;  // guarded by platforms_mu_
};

// Parses "v1.2.3" (blanks around the text and around each number allowed;
// "v1.2" and "v1" leave the missing numbers 0). Errors name the fault:
// too short, no leading "v", more than three parts, a part that is not a
// number or is negative.
std::pair<Version, base::Error> ParseString(std::string_view text);

// Parses a package file name "velmor_<version>_<platform>_<arch>.zip" into
// (version, platform, arch, error).
std::tuple<Version, std::string, std::string, base::Error> ParseVelmorZipName(
    std::string_view name);

}  // namespace velmor::env::version

// A version prints as its text, "v1.0.0".
template <>
struct fmt::formatter<velmor::env::version::Version> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const velmor::env::version::Version& v, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(v.String(), ctx);
  }
};
