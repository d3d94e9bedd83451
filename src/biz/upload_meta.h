// UpFileMeta: what identifies one chunked upload, and the names of the two
// files that back it in the upload "tmp" folder.
//
// The identity text is UserKey + "_" + Size + "_" + LastModified + "_" + Name.
// It comes from the client, so before it becomes a file name it is escaped:
// every byte outside [A-Za-z0-9._-] is written as "%XX" (upper-case hex).
// That escaping is reversible, so distinct identities get distinct names;
// the result always holds "_" and so is never "." or "..", and it holds no
// separator or control byte, so it stays one entry directly in the folder.
// When the escaped text would pass kMaxEscapedNameLen bytes, the name is
// its first bytes (never cutting a "%XX") + "+" + the hex SHA-1 of the
// identity. A literal "+" is always escaped, so a long-form name never equals
// a short-form one; long forms differ whenever their SHA-1 digests do.
//
// Thread-safety: a value type; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"

namespace velmor::biz {

// Longest escaped identity used as a file name as it stands; with ".bit"
// appended the name still fits the usual 255-byte limit.
inline constexpr std::size_t kMaxEscapedNameLen = 200;

// Identifies an upload. `ChunkSize` is not part of the identity.
struct UpFileMeta {
  std::string UserKey;            // the uploading user's key
  std::string Name;               // the file's name as sent by the client
  std::int64_t LastModified = 0;  // the client's modification time, opaque
  std::int64_t Size = 0;          // total length in bytes
  std::int64_t ChunkSize = 0;     // length of every chunk but the last

  // "UserKey_Size_LastModified_Name", numbers in decimal.
  std::string Identify() const;

  // (temporary file path, bitmap file path): `tmp_dir` joined with "/" and
  // the escaped identity, the bitmap path with ".bit" appended.
  std::pair<std::string, std::string> FilePaths(std::string_view tmp_dir) const;

  auto Fields() const {
    return std::make_tuple(base::Field("UserKey", UserKey), base::Field("Name", Name),
                           base::Field("LastModified", LastModified), base::Field("Size", Size),
                           base::Field("ChunkSize", ChunkSize));
  }
};

// The single safe file name for `identity` (see the header comment).
std::string IdentityFileName(std::string_view identity);

}  // namespace velmor::biz
