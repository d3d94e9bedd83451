#include "transfer/paths.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/safe_path.h"
#include "base/text.h"

namespace velmor::transfer {

namespace fs = std::filesystem;

namespace {

base::Error invalidPath(std::string_view dst) {
  return base::Errorf("invalid file path: {}", dst);
}

// Whether `p` is `root` or lies below it, comparing whole elements.
bool isInside(const fs::path& root, const fs::path& p) {
  auto ends = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return ends.first == root.end();
}

// Follows the elements of `parts` from the store down, as far as they
// exist, and answers whether every symbolic link met resolves to a place
// inside the store. A dangling link is refused: creating a file through it
// would create it wherever it points.
bool linksStayInside(std::string_view store, const std::vector<std::string_view>& parts) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::path(store), ec);
  if (ec) return false;
  fs::path current = root;
  for (auto part : parts) {
    current /= fs::path(std::string(part));
    fs::file_status st = fs::symlink_status(current, ec);
    if (st.type() == fs::file_type::not_found) return true;  // the rest is made inside
    if (ec) return false;
    if (!fs::is_symlink(st)) continue;
    fs::path target = fs::canonical(current, ec);
    if (ec || !isInside(root, target)) return false;
    current = target;
  }
  return true;
}

}  // namespace

std::pair<std::string, base::Error> ResolveDstFile(std::string_view store, std::string_view dst) {
  // DstFile is "/"-separated; a backslash is no separator here, and as a
  // file name byte it only serves to confuse.
  if (dst.find('\\') != std::string_view::npos) return {"", invalidPath(dst)};
  auto [joined, err] = base::SafeJoin(store, dst);
  if (err) return {"", invalidPath(dst)};
  if (!linksStayInside(store, base::ResolveDots(dst).parts)) return {"", invalidPath(dst)};
  return {fs::path(joined).generic_string(), base::Error()};
}

std::pair<std::string, base::Error> GetFullFilePath(std::string_view store, std::string_view dst) {
  return ResolveDstFile(store, dst);
}

std::pair<InfoFilePaths, base::Error> GetInfoFilePath(std::string_view store,
                                                      std::string_view dst) {
  auto [full, err] = ResolveDstFile(store, dst);
  if (err) return {{}, err};
  return {{full + ".tf", full + ".tf.info"}, base::Error()};
}

std::optional<FileStat> GetFileStat(std::string_view store, std::string_view dst) {
  auto [full, err] = ResolveDstFile(store, dst);
  if (err) return std::nullopt;
  std::error_code ec;
  fs::file_status st = fs::status(full, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  FileStat stat;
  stat.isRegular = fs::is_regular_file(st);
  if (stat.isRegular) {
    stat.size = fs::file_size(full, ec);
    if (ec) return std::nullopt;
  }
  stat.mtime = fs::last_write_time(full, ec);
  if (ec) return std::nullopt;
  return stat;
}

}  // namespace velmor::transfer
