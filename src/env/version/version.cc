/*
 * Parses version text and package file names, compares versions, and fills a Version from disk.
 * LoadReleaseTip reads "<dir>/<version>.toml" through DecodeTip. AddPlatform hashes a package file
 * and records its name, SHA-1 and size under a "<platform>_<arch>" key. The package map is the
 * only state behind a lock: lookups take it shared, AddPlatform checks it shared and inserts
 * exclusively, and copies snapshot it under the source's shared lock. Release-tip keys are found
 * by exact name first, then without regard to case.
 */
#include "env/version/version.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "env/version/parse_int.h"

namespace velmor::env::version {
namespace {

using base::EqualFold;
using base::Split;
using base::TrimSpace;

// The extension of the last path element: from its last "." on, or empty.
std::string_view Extension(std::string_view name) {
  // Scans backwards so the last dot wins, and a "/" met first means the last element has no dot.
  // For "velmor_v1.0.0_linux" the scan meets the dot in "1.0" and returns ".0_linux".
  for (std::size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// An empty dir yields the bare name. Otherwise the joined path is normalized, so "a/./b" with "x"
// becomes "a/b/x".
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string SysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// The node under `key` in `table`: the exact key first, else one matching
// without regard to case.
const toml::node* FindKey(const toml::table& table, std::string_view key) {
  // An exact key wins even when another key differs from it only in case.
  if (const toml::node* n = table.get(key)) return n;
  for (const auto& [k, v] : table) {
    if (EqualFold(k.str(), key)) return &v;
  }
  return nullptr;
}

// Decodes the keys of a release record from a TOML table. A key holding a
// value of the wrong type is a decoding failure.
std::pair<PlatformInfo, base::Error> DecodeTip(const toml::table& table) {
  PlatformInfo info;
  // A missing key leaves the field empty and is not an error; only a present key of another type
  // fails.
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    const toml::node* n = FindKey(table, key);
    if (!n) return {};
    // Accepted only when the node is a string: "Version = 1" fails with "key Version: expected a
    // string".
    if (auto s = n->value<std::string>(); s && n->is_string()) {
      out = *s;
      return {};
    }
    return base::Errorf("key {}: expected a string", key);
  };
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"Version", &info.Version},
                            {"File", &info.File},
                            {"Sha1", &info.Sha1},
                            {"Date", &info.Date},
                            {"Summary", &info.Summary}}) {
    // Stops at the first bad key. The partly filled info is returned, but LoadReleaseTip discards
    // it.
    if (base::Error err = text(key, *field)) return {info, err};
  }
  // Size is optional like the text keys, but it must be an integer when present.
  if (const toml::node* n = FindKey(table, "Size")) {
    if (!n->is_integer()) return {info, base::Error("key Size: expected an integer")};
    info.Size = *n->value<std::int64_t>();
  }
  return {info, {}};
}

}  // namespace

Version::Version(const Version& other)
    : major_(other.major_),
      minor_(other.minor_),
      patch_(other.patch_),
      date_(other.date_),
      summary_(other.summary_) {
  std::shared_lock lock(other.platforms_mu_);
  platforms_ = other.platforms_;
}

Version& Version::operator=(const Version& other) {
  if (this == &other) return *this;
  major_ = other.major_;
  minor_ = other.minor_;
  patch_ = other.patch_;
  date_ = other.date_;
  summary_ = other.summary_;
  std::map<std::string, FileInfo, std::less<>> copy;
  {
    std::shared_lock lock(other.platforms_mu_);
    copy = other.platforms_;
  }
  std::unique_lock lock(platforms_mu_);
  platforms_ = std::move(copy);
  return *this;
}

std::string Version::String() const {
  return fmt::format("v{}.{}.{}", major_, minor_, patch_);
}

bool Version::Equal(const Version& other) const {
  return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_;
}

bool Version::After(const Version& other) const {
  return std::tie(major_, minor_, patch_) > std::tie(other.major_, other.minor_, other.patch_);
}

base::Error Version::LoadReleaseTip(const std::string& dir) {
  std::string text = String();
  std::string path = JoinPath(dir, fmt::format("{}.toml", text));
  std::error_code ec;
  // The error code absorbs failures of the existence check, which then count as a missing file.
  if (!std::filesystem::exists(path, ec)) {
    return base::Errorf("release tip file doesn't exist:{}", path);
  }
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return base::Errorf("LoadReleaseTip failed:{} (line {}, column {})", e.description(),
                        e.source().begin.line, e.source().begin.column);
  }
  auto [info, err] = DecodeTip(table);
  if (err) return base::Errorf("LoadReleaseTip failed:{}", err);
  // A missing Version key decodes as empty and so also fails here, with nothing after "config
  // is:".
  if (info.Version != text) {
    return base::Errorf("current velmor version is:{}, but {}.toml config is:{}", text, text,
                        info.Version);
  }
  // Both fields are written only after every check has passed, so any error leaves the earlier tip
  // in place.
  date_ = info.Date;
  summary_ = info.Summary;
  return {};
}

base::Error Version::AddPlatform(const std::string& dir, std::string_view platform,
                                 std::string_view arch) {
  // The map key, e.g. "linux_amd64". Platform builds the same key to look it up.
  std::string key = fmt::format("{}_{}", platform, arch);
  {
    std::shared_lock lock(platforms_mu_);
    // A registered pair returns before the file is touched, so a replaced or deleted package goes
    // unnoticed.
    if (platforms_.find(key) != platforms_.end()) return {};
  }
  std::string name = PackageName(String(), platform, arch);
  std::string path = JoinPath(dir, name);
  struct stat st;
  // stat separates a missing file from one that cannot be opened or read. A directory passes stat
  // and open and then fails at read.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("the file {} doesn't exist: {}", path, SysError("stat", path, errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("AddPlatform failed:{}", SysError("open", path, errno));

  // Stream the content through the digest; a package may be large.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) {
    ::close(fd);
    return base::Errorf("calc sha1 failed:{}", "digest set-up failed");
  }
  // 64 KiB per read: a 200000-byte package takes four reads carrying data, then one returning 0.
  std::vector<unsigned char> buffer(1 << 16);
  std::int64_t size = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Errorf("calc sha1 failed:{}", SysError("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    size += n;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);
  std::string hex;
  // Two lowercase hex digits per digest byte, so SHA-1's 20 bytes give 40 characters.
  for (unsigned int i = 0; i < digest_len; i++)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);

  // The exclusive lock covers only the insert; the hashing above ran without it.
  std::unique_lock lock(platforms_mu_);
  // A concurrent registration of the same pair may have won; either stays.
  platforms_.emplace(std::move(key), FileInfo{std::move(name), std::move(hex), size});
  return {};
}

std::pair<FileInfo, bool> Version::Platform(std::string_view platform,
                                            std::string_view arch) const {
  std::string key = fmt::format("{}_{}", platform, arch);
  std::shared_lock lock(platforms_mu_);
  auto it = platforms_.find(key);
  // For an unregistered pair the result is a default FileInfo and false.
  if (it == platforms_.end()) return {FileInfo{}, false};
  return {it->second, true};
}

std::pair<Version, base::Error> ParseString(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  // After trimming, "v" alone or only blanks fail here; "  " gives "bad version string:".
  if (trimmed.size() < 2) return {Version{}, base::Errorf("bad version string:{}", trimmed)};
  if (trimmed.front() != 'v') {
    return {Version{}, base::Errorf("version string isn't begin with 'v': {}", trimmed)};
  }
  std::string_view rest = trimmed.substr(1);
  // Empty parts are kept, so "v1.2." yields a third, empty part that then fails as a number.
  std::vector<std::string_view> parts = Split(rest, '.');
  // Fewer than three parts is allowed and the missing numbers stay 0, so "v7" is v7.0.0.
  if (parts.size() > 3) {
    return {Version{},
            base::Errorf("version string must only contains 3 parts seperate by '.': {}", rest)};
  }
  std::int64_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); i++) {
    // Trimming each part is what lets "v 1 . 2 . 3" parse. ParseInt64 itself rejects blanks but
    // accepts a leading "+".
    std::string_view part = TrimSpace(parts[i]);
    auto [n, err] = ParseInt64(part);
    if (err) {
      return {Version{},
              base::Errorf("the th-{} part isn't a number: {}, convert failed:{}", i, part, err)};
    }
    // ParseInt64 accepts a minus sign, so negatives are caught here: "v1.-2.3" fails at part 1.
    if (n < 0) return {Version{}, base::Errorf("the th-{} part is less than 0: {}", i, part)};
    numbers[i] = n;
  }
  return {Version(numbers[0], numbers[1], numbers[2]), {}};
}

std::tuple<Version, std::string, std::string, base::Error> ParseVelmorZipName(
    std::string_view name) {
  auto fail = [](base::Error err) {
    return std::tuple<Version, std::string, std::string, base::Error>(Version{}, "", "",
                                                                      std::move(err));
  };
  std::string_view trimmed = TrimSpace(name);
  // " .zip " trims to four characters and fails here, while "a.zip" passes on to the part count.
  if (trimmed.size() < 5) return fail(base::Error("name too short"));
  if (Extension(trimmed) != ".zip") return fail(base::Error("only support zip format"));
  // Cuts the four-character ".zip" and splits the rest, so platform and arch can hold no "_":
  // "amd_64" makes five parts.
  std::vector<std::string_view> parts = Split(trimmed.substr(0, trimmed.size() - 4), '_');
  if (parts.size() != 4) {
    return fail(base::Errorf("name must be concatinated by 4 parts, but got:{}", parts.size()));
  }
  if (parts[0] != "velmor") {
    return fail(base::Errorf("name must be begined by 'velmor', but got:{}", parts[0]));
  }
  // The version part goes through ParseString, so it needs its leading "v"; "1.0.0" fails with
  // that message.
  auto [version, err] = ParseString(parts[1]);
  if (err) return fail(err);
  return {version, std::string(parts[2]), std::string(parts[3]), {}};
}

}  // namespace velmor::env::version
