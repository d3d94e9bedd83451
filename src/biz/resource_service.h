// Resource services: what the resource flows use instead of the store
// itself. Saving a resource and announcing it, finding a resource (asking
// the peers first and waiting for it when told to), loading several,
// adding up the sizes below a directory, and releasing a file's content
// when its last live resource goes to the trash.
//
// Every function takes the node handle: the store is node.raw, the content
// store folder is the upload manager's store folder, and announcements go
// through replication.h (nothing is announced while the replication is not
// running).
//
// Thread-safety: every function may be called from any thread. Releasing
// content holds the digest's guard (resource_guard.h) from counting the
// live references to deleting the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/resource.h"
#include "biz/drive.h"

namespace velmor::biz {

// Saves `res` (with its SubResources) with the current time as LMT and
// announces it with its children on the topic of `user_key`. Failure:
// "SaveResource failed:E, res:JSON".
base::Error SaveResource(const biz::Drive& node, const base::Context& ctx,
                         std::string_view user_key, const db::Resource& res);

// The resource `res_key` with its live children. With `announce` the peers
// are asked first and the store is tested up to six times, 1, 2, 4, 8 and
// 16 s apart (scaled), until the record is there; never found: "can not
// find resource, which key is:K"; a store error ends the wait. A record
// stored here is read once (with all its children) for both the
// announcement and the answer. Without `announce` a missing record loads
// as an empty resource. A load failure: "GetResourceByKey load data
// failed:E, resKey:K". The answer is absent only with an error.
std::pair<std::optional<db::Resource>, base::Error> GetResourceByKey(const biz::Drive& node,
                                                                     const base::Context& ctx,
                                                                     std::string_view user_key,
                                                                     std::string_view res_key,
                                                                     bool announce);

// The resource `res_key` without its children, for lookups that need only
// the record; a missing record loads as an empty resource. Failure:
// "GetResourceByKey load data failed:E, resKey:K".
std::pair<db::Resource, base::Error> GetResourceRecord(const biz::Drive& node,
                                                      const base::Context& ctx,
                                                      std::string_view res_key);

// The resources of `res_keys` in order, without children; a key without
// record gives an empty resource. Failures: "no resKey to Get",
// "GetResourcesByKey load resource failed:E, resKey:K" (no list then).
std::pair<std::vector<db::Resource>, base::Error> GetResourcesByKey(
    const biz::Drive& node, const base::Context& ctx, std::string_view user_key,
    const std::vector<std::string>& res_keys);

// Total size, directory count and file count of `res_key` and its live
// descendants. A file counts itself; a directory counts itself as one
// directory. Failures: "GetDirTotalSize load resource failed:E, resKey:K",
// "GetDirTotalSize, unknown resource kind:N, resKey:K" (a key without
// record has kind 0), "GetDirTotalSize load subs failed:E, resKey:K" (then
// the answer is (0, 1, 0)). Unknown kinds and failing sub-directories
// below are logged and skipped. The walk uses a work list (any depth),
// never visits a directory twice and stops, logging the cut, after
// db::kMaxWalkNodes directories.
struct DirTotal {
  std::int64_t size = 0;
  std::int64_t dirs = 0;
  std::int64_t files = 0;
};
std::pair<DirTotal, base::Error> GetDirTotalSize(const biz::Drive& node, const base::Context& ctx,
                                                 std::string_view res_key);

// The trash callback: called once for each resource that became trashed,
// after it left its digest's set. For a file whose digest no live resource
// refers to any more, deletes the content file (four tries 0.5 s apart;
// failures are logged), holding the digest's guard from the count to the
// delete. Anything else does nothing. Never fails outward.
void OnSetResourceAsTrash(const biz::Drive& node, const base::Context& ctx,
                          const db::Resource& res);

// OnSetResourceAsTrash bound to `node` (which must outlive the callback),
// with the node's root context, as the store's trash operation takes it.
db::OnTrashedFunc TrashHandler(const biz::Drive& node);

// Installs OnSetResourceAsTrash as the replication's handler for resources
// it moves to the trash (keeping `node` alive). Does nothing, with a
// warning, while the replication is not running.
void InstallTrashHandler(const biz::DrivePtr& node);

// The path of the content file of `digest` in the node's content store,
// or "" when `digest` is not 40 lower-case hexadecimal characters (so a
// digest never names any other file).
std::string ContentPath(const biz::Drive& node, std::string_view digest);

// True when `digest` is 40 lower-case hexadecimal characters.
bool IsDigest(std::string_view digest);

}  // namespace velmor::biz
