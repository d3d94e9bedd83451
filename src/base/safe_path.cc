/*
 * Screens an outside relative name for emptiness, NUL bytes and absolute forms, resolves its "."
 * and ".." with ResolveDots, and only then appends the remaining elements to the base.
 */
#include "base/safe_path.h"

#include <filesystem>

#include "base/text.h"

namespace velmor::base {

std::pair<std::string, Error> SafeJoin(std::string_view base, std::string_view name) {
  if (name.empty()) return {"", Error("empty file name")};
  if (name.find('\0') != std::string_view::npos) {
    return {"", Error("file name holds a NUL byte")};
  }
  // A leading slash or backslash, or a drive letter as in "C:x", makes the name absolute.
  if (name.front() == '/' || name.front() == '\\' ||
      (name.size() > 1 && name[1] == ':')) {
    return {"", Errorf("file name must be relative: {}", name)};
  }
  // Resolve "." and ".." ourselves so nothing can climb above the base.
  ResolvedPath resolved = ResolveDots(name);
  if (resolved.escapes) return {"", Errorf("file name leaves its folder: {}", name)};
  const auto& parts = resolved.parts;
  if (parts.empty()) return {"", Errorf("file name names no file: {}", name)};
  std::filesystem::path p(base);
  for (auto part : parts) p /= std::string(part);
  return {p.lexically_normal().string(), Error()};
}

}  // namespace velmor::base
