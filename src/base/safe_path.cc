#include "base/safe_path.h"

#include <filesystem>
#include <vector>

namespace velmor::base {

std::pair<std::string, Error> SafeJoin(std::string_view base, std::string_view name) {
  if (name.empty()) return {"", Error("empty file name")};
  if (name.find('\0') != std::string_view::npos) {
    return {"", Error("file name holds a NUL byte")};
  }
  if (name.front() == '/' || name.front() == '\\' ||
      (name.size() > 1 && name[1] == ':')) {
    return {"", Errorf("file name must be relative: {}", name)};
  }
  // Resolve "." and ".." ourselves so nothing can climb above the base.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); i++) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view part = name.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return {"", Errorf("file name leaves its folder: {}", name)};
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  }
  if (parts.empty()) return {"", Errorf("file name names no file: {}", name)};
  std::filesystem::path p(base);
  for (auto part : parts) p /= std::string(part);
  return {p.lexically_normal().string(), Error()};
}

}  // namespace velmor::base
