/*
 * Converts release records to and from JSON through nlohmann::json's to_json and from_json hooks.
 * Reading matches keys regardless of case through FindKey, and ParsePlatformInfo turns the
 * library's exceptions into an error value. PackageName builds a package file name.
 */
#include "env/version/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velmor::env::version {
namespace {

using base::EqualFold;

// The value under `key`, or one whose key matches it without regard to case.
const nlohmann::json* FindKey(const nlohmann::json& j, std::string_view key) {
  // The exact key wins even when other keys differ from it only in case; otherwise the first
  // case-insensitive match in the object's iteration order is used.
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

template <typename T>
void ReadKey(const nlohmann::json& j, std::string_view key, T& out) {
  // A missing or null key leaves `out` as it was; a value of the wrong type throws from get_to.
  if (const nlohmann::json* v = FindKey(j, key); v && !v->is_null()) v->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const PlatformInfo& info) {
  j = nlohmann::json{{"Version", info.Version}, {"File", info.File}, {"Sha1", info.Sha1},
                     {"Size", info.Size},       {"Date", info.Date}, {"Summary", info.Summary}};
}

void from_json(const nlohmann::json& j, PlatformInfo& info) {
  // Non-objects are rejected before any key lookup, so FindKey only ever walks an object.
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "a release record must be a JSON object", &j);
  }
  ReadKey(j, "Version", info.Version);
  ReadKey(j, "File", info.File);
  ReadKey(j, "Sha1", info.Sha1);
  ReadKey(j, "Size", info.Size);
  ReadKey(j, "Date", info.Date);
  ReadKey(j, "Summary", info.Summary);
}

std::pair<PlatformInfo, base::Error> ParsePlatformInfo(std::string_view json_text) {
  try {
    // parse throws on malformed or trailing text, and get throws on a wrongly typed value; both
    // derive from json::exception, and a zero-valued record is returned with the message.
    return {nlohmann::json::parse(json_text).get<PlatformInfo>(), {}};
  } catch (const nlohmann::json::exception& e) {
    return {PlatformInfo{}, base::Error(e.what())};
  }
}

std::string PackageName(std::string_view version, std::string_view platform,
                        std::string_view arch) {
  // e.g. ("v1.0.0", "linux", "amd64") gives "velmor_v1.0.0_linux_amd64.zip".
  return fmt::format("velmor_{}_{}_{}.zip", version, platform, arch);
}

}  // namespace velmor::env::version

