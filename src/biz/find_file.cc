/*
 * Implements the two content finders and the choice between them. FindFile hands the digest to
 * TransferFileFinder when node.transfer is set, and otherwise to LocalFileFinder. Both return a
 * FoundFile that stays at kUnknown with an empty error when nothing is found, so callers must
 * check error before place.
 */
#include "biz/drive.h"
#include "biz/find_file.h"

#include <sys/stat.h>

#include "biz/resource_service.h"
#include "transfer/transfer.h"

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

// Content counts as local only when ContentPath gives a path and stat shows a regular file there.
// An empty path, a missing file or a directory all leave the answer at kUnknown, and the size
// comes from stat.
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

FoundFile TransferFileFinder::Find(const base::Context& ctx, std::string_view digest) {
  FoundFile found;
  // A digest IsDigest rejects, or a node without a transfer, returns not found without asking
  // anyone.
  if (!IsDigest(digest) || !node_.transfer) return found;
  transfer::FoundFile answer = node_.transfer->FindFile(ctx, std::string(digest));
  found.error = answer.err;
  // A transfer error is copied into found.error and returned with place kUnknown, so a failed
  // search differs from an empty one.
  if (answer.err) return found;
  switch (answer.place) {
    case transfer::Local:
      // The transfer's store is the content store.
      found.place = FilePlace::kLocal;
      found.local_path = ContentPath(node_, digest);
      break;
    case transfer::LocalArea:
      found.place = FilePlace::kLocalArea;
      break;
    case transfer::Net:
      found.place = FilePlace::kNet;
      break;
    // A place the switch does not know is treated as not found, with peer id and size left empty.
    default:
      return found;
  }
  found.peer_id = std::move(answer.peerId);
  found.size = answer.size;
  return found;
}

FoundFile FindFile(const biz::Drive& node, const base::Context& ctx, std::string_view digest) {
  if (node.transfer) return TransferFileFinder(node).Find(ctx, digest);
  return LocalFileFinder(node).Find(ctx, digest);
}

}  // namespace velmor::biz
