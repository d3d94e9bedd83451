// The two upload bookkeeping flows of the RPC surface:
// MakeResourceForUploadFile turns a finished chunked upload into a file
// resource, CancelChunkUpload drops an upload.
//
// MakeResourceForUploadFile holds the upload's lock from "LockFile" to
// "UnlockFile", so no chunk is saved while the file is hashed and moved,
// and once "RenameFile2Hash" has run the upload is removed whatever its
// outcome. From the moment the digest is known until the file resource is
// saved it holds the digest's guard, so the content it puts in place (or
// finds there) cannot be released meanwhile.
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "biz/drive.h"
#include "apisvr/resources/resource_flow.h"
#include "apisvr/resources/resource_wire.h"
#include "biz/upload_file.h"
#include "biz/upload_meta.h"

namespace velmor::apisvr {

// MakeResourceForUploadFile: "ParseToken", "GetUploadingFile", "LockFile",
// "FindParentDir", "RenameFile2Hash", "SaveFileMeta2DB", "UnlockFile",
// "Announce".
struct makeResourceForUploadFileFlow : resourceFlowBase {
  biz::UpFileMeta upMeta;
  std::string dirFullKey;
  std::optional<db::Resource> dirRes;
  std::string fileHash;
  std::shared_ptr<biz::UploadingFile> upFile;
  std::optional<db::Resource> resource;
  std::unique_lock<std::mutex> fileLock;    // the upload's lock, LockFile to UnlockFile
  std::unique_lock<std::mutex> digestLock;  // the digest's guard, hashed to saved

  void ParseToken(const flow::Context& ctx);
  void GetUploadingFile(const flow::Context& ctx);
  void LockFile(const flow::Context& ctx);
  void FindParentDir(const flow::Context& ctx);
  void RenameFile2Hash(const flow::Context& ctx);
  void SaveFileMeta2DB(const flow::Context& ctx);
  void UnlockFile(const flow::Context& ctx);
  void Announce(const flow::Context& ctx);
};

// Runs MakeResourceForUploadFile: (the file resource, "") or (null, error
// text).
std::tuple<std::optional<ResourceWire>, std::string> MakeResourceForUploadFile(
    const biz::Drive& node, std::string token, std::string dir_full_key, std::string name,
    std::int64_t size, std::int64_t last_modified, std::int64_t chunk_size);

// CancelChunkUpload: "ParseToken", "DeleteChunks".
struct cancelChunkUploadFlow : resourceFlowBase {
  biz::UpFileMeta upMeta;
  std::string dirFullKey;  // accepted, not used

  void DeleteChunks(const flow::Context& ctx);
};

// Runs CancelChunkUpload: "" or the token's error text.
std::string CancelChunkUpload(const biz::Drive& node, std::string token, std::string dir_full_key,
                              std::string name, std::int64_t size, std::int64_t last_modified,
                              std::int64_t chunk_size);

}  // namespace velmor::apisvr
