// Finding the content of a digest for a download.
//
// FindFile answers where the content of a digest is: this node's content
// store, a peer on the local network, a peer elsewhere, or nowhere. With
// the node's file transfer running (node.transfer) it asks the transfer,
// which looks in the store, then asks the local-area peers and then the
// network; without it (a node whose network is not up, or a test) it looks
// in the content store only.
//
// Thread-safety: FindFile and LocalFileFinder may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"

namespace velmor::biz {

// Where content was found.
enum class FilePlace : std::int8_t {
  kUnknown = 0,    // not found
  kLocal = 1,      // this node's content store
  kLocalArea = 2,  // a peer on the local network
  kNet = 3,        // a peer reached through the seed peers
};

// "Unknown", "Local", "LocalArea", "Net".
std::string_view FilePlaceName(FilePlace place);

// The answer of a search.
struct FoundFile {
  FilePlace place = FilePlace::kUnknown;
  std::string peer_id;     // the holder (this node's id for local content)
  std::int64_t size = 0;   // content length
  std::string local_path;  // the content file, for local content
  base::Error error;       // the search failed (not the same as not found)
};

// A way to find content.
class FileFinder {
 public:
  virtual ~FileFinder() = default;
  virtual FoundFile Find(const base::Context& ctx, std::string_view digest) = 0;
};

// Finds content in the node's own content store only.
class LocalFileFinder : public FileFinder {
 public:
  explicit LocalFileFinder(const biz::Drive& node) : node_(node) {}
  FoundFile Find(const base::Context& ctx, std::string_view digest) override;

 private:
  const biz::Drive& node_;
};

// Finds content through the node's file transfer: the store, then peers.
class TransferFileFinder : public FileFinder {
 public:
  explicit TransferFileFinder(const biz::Drive& node) : node_(node) {}
  FoundFile Find(const base::Context& ctx, std::string_view digest) override;

 private:
  const biz::Drive& node_;
};

// The node's search: TransferFileFinder when the transfer runs, else
// LocalFileFinder. A digest that is not 40 lower-case hexadecimal
// characters is never found (and never asked of peers).
FoundFile FindFile(const biz::Drive& node, const base::Context& ctx, std::string_view digest);

}  // namespace velmor::biz
