#include "biz/drive.h"
#include "biz/find_file.h"

#include <sys/stat.h>

#include "biz/resource_service.h"

namespace velmor::biz {

std::string_view FilePlaceName(FilePlace place) {
  switch (place) {
    case FilePlace::kLocal:
      return "Local";
    case FilePlace::kLocalArea:
      return "LocalArea";
    case FilePlace::kNet:
      return "Net";
    default:
      return "Unknown";
  }
}

FoundFile LocalFileFinder::Find(const base::Context&, std::string_view digest) {
  FoundFile found;
  std::string path = ContentPath(node_, digest);
  if (path.empty()) return found;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return found;
  found.place = FilePlace::kLocal;
  found.peer_id = node_.peer_id;
  found.size = static_cast<std::int64_t>(st.st_size);
  found.local_path = std::move(path);
  return found;
}

FoundFile FindFile(const biz::Drive& node, const base::Context& ctx, std::string_view digest) {
  LocalFileFinder local(node);
  return local.Find(ctx, digest);
}

}  // namespace velmor::biz
