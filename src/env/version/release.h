// Release records: one package (FileInfo) and the release record nodes
// exchange as JSON and keep as release tip files (PlatformInfo).
//
// Thread-safety: value types.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace velmor::env::version {

// One release package on disk.
struct FileInfo {
  std::string File;       // package file name
  std::string Sha1;       // 40 lower-case hexadecimal digits of the content's SHA-1
  std::int64_t Size = 0;  // bytes

  bool operator==(const FileInfo&) const = default;
  auto Fields() const {
    return std::make_tuple(base::Field("File", File), base::Field("Sha1", Sha1),
                           base::Field("Size", Size));
  }
};

// The release record. In JSON the keys are exactly the field names.
struct PlatformInfo {
  std::string Version;  // e.g. "v1.0.0"
  std::string File;
  std::string Sha1;
  std::int64_t Size = 0;
  std::string Date;
  std::string Summary;

  bool operator==(const PlatformInfo&) const = default;
  auto Fields() const {
    return std::make_tuple(base::Field("Version", Version), base::Field("File", File),
                           base::Field("Sha1", Sha1), base::Field("Size", Size),
                           base::Field("Date", Date), base::Field("Summary", Summary));
  }
};

// JSON object with the keys "Version", "File", "Sha1", "Size", "Date", "Summary".
void to_json(nlohmann::json& j, const PlatformInfo& info);
// Reads those keys (an exact key first, otherwise one matching without regard
// to case); missing keys keep their zero values. Throws nlohmann's type_error
// on a value of the wrong type; prefer ParsePlatformInfo at module borders.
void from_json(const nlohmann::json& j, PlatformInfo& info);

// Decodes a JSON object into a PlatformInfo; malformed JSON or a value of the
// wrong type answers an error with the decoder's text.
std::pair<PlatformInfo, base::Error> ParsePlatformInfo(std::string_view json_text);

// The package file name of a release: "velmor_<version>_<platform>_<arch>.zip".
std::string PackageName(std::string_view version, std::string_view platform, std::string_view arch);

}  // namespace velmor::env::version
