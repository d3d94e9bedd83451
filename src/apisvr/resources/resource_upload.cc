/*
 * Turns a finished chunked upload into a file resource. The steps find the upload by its metadata,
 * lock it, resolve the parent directory, hash and move the content while holding the digest guard,
 * store the record, release both locks and announce the new resource. CancelChunkUpload only
 * removes the upload.
 */
#include "apisvr/resources/resource_upload.h"

#include "base/format.h"
#include "biz/drive.h"
#include "biz/replication.h"
#include "biz/resource_edit.h"
#include "biz/resource_guard.h"
#include "biz/resource_service.h"
#include "biz/upload_manager.h"
#include "db/resource_store.h"
#include "env/random.h"

namespace velmor::apisvr {

void makeResourceForUploadFileFlow::ParseToken(const flow::Context& ctx) {
  resourceFlowBase::ParseToken(ctx);
  // The upload is looked up by its metadata, so the user key must be set before GetUploadingFile
  // runs.
  upMeta.UserKey = userKey;
}

void makeResourceForUploadFileFlow::GetUploadingFile(const flow::Context&) {
  if (HasError()) return;
  if (base::Error err = biz::ValidateName(upMeta.Name)) {
    MarkError("GetUploadingFile", err);
    return;
  }
  // A node without an upload manager is treated as having no such upload.
  upFile = node->uploads ? node->uploads->GetFile(upMeta) : nullptr;
  if (!upFile) {
    MarkError("GetUploadingFile", base::Errorf("can't get UploadingFile:{}", base::PlusV(upMeta)));
  }
}

void makeResourceForUploadFileFlow::LockFile(const flow::Context&) {
  if (upFile) fileLock = std::unique_lock<std::mutex>(upFile->Lock());
}

void makeResourceForUploadFileFlow::FindParentDir(const flow::Context& ctx) {
  if (HasError()) return;
  // Only the last key of dirFullKey is looked up.
  dirRes = OwnedDir(ctx, "FindParentDir", LastKeyOf(dirFullKey), "parent");
}

void makeResourceForUploadFileFlow::RenameFile2Hash(const flow::Context& ctx) {
  if (HasError()) return;
  // The destructor removes the upload on every way out of this function after this point,
  // including the early return and errors. upFile being set here implies the upload manager
  // exists.
  struct RemoveAtEnd {
    const biz::Drive& node;
    const flow::Context& ctx;
    const biz::UpFileMeta& meta;
    ~RemoveAtEnd() { node.uploads->RemoveFile(ctx, meta); }
  } remove_at_end{*node, ctx, upMeta};

  fileHash = upFile->Hash();
  // The upload is already hashed, so the only work left is to take the digest guard.
  if (!fileHash.empty()) {
    digestLock = biz::LockDigest(fileHash);
    return;
  }
  auto [digest, err] = upFile->RenameFile2Hash(
      ctx, [this](const std::string& d) { digestLock = biz::LockDigest(d); });
  if (err) {
    // The guard is released on failure, because SaveFileMeta2DB will not run to release it.
    if (digestLock.owns_lock()) digestLock.unlock();
    MarkError("RenameFile2Hash", err);
    return;
  }
  fileHash = digest;
}

void makeResourceForUploadFileFlow::SaveFileMeta2DB(const flow::Context& ctx) {
  if (HasError()) return;
  auto [key, kerr] = env::NewKey();
  if (kerr) {
    MarkError("assign resource key", kerr);
    return;
  }
  base::Time now = base::Time::Now();
  db::Resource r;
  r.Key = key;
  r.ParentKey = dirRes->Key;
  r.Name = upMeta.Name;
  r.Size = upMeta.Size;
  r.Hash = fileHash;
  r.Kind = db::ResourceKind::kFile;
  r.Trash = db::TrashKind::kLive;
  r.CreateTime = r.LastModifyTime = now;
  base::Error err = biz::StoreResource(*node, ctx, r, now);
  // The guard is released once the store call returns, whatever its result.
  if (digestLock.owns_lock()) digestLock.unlock();
  if (err) {
    MarkError("SaveFileMeta2DB",
              base::Errorf("make res for uloaded file failed:{}, res:{}", err, r.String()));
    return;
  }
  resource = std::move(r);
}

void makeResourceForUploadFileFlow::UnlockFile(const flow::Context&) {
  // This step has no error check, so the locks are released even after a failed step. owns_lock
  // makes a second call harmless.
  if (digestLock.owns_lock()) digestLock.unlock();
  if (fileLock.owns_lock()) fileLock.unlock();
}

void makeResourceForUploadFileFlow::Announce(const flow::Context& ctx) {
  if (HasError() || !resource) return;
  biz::AnnounceResource(*node, ctx, userKey, resource->Key);
}

std::tuple<std::optional<ResourceWire>, std::string> MakeResourceForUploadFile(
    const biz::Drive& node, std::string token, std::string dir_full_key, std::string name,
    std::int64_t size, std::int64_t last_modified, std::int64_t chunk_size) {
  auto [f, fctx] = NewResourceFlow<makeResourceForUploadFileFlow>(node, std::move(token));
  f->dirFullKey = std::move(dir_full_key);
  f->upMeta.Name = std::move(name);
  f->upMeta.Size = size;
  f->upMeta.LastModified = last_modified;
  f->upMeta.ChunkSize = chunk_size;
  f->Waterfall(fctx, "MakeResourceForUploadFile",
               {FLOW_STEP(f, ParseToken), FLOW_STEP(f, GetUploadingFile), FLOW_STEP(f, LockFile),
                FLOW_STEP(f, FindParentDir), FLOW_STEP(f, RenameFile2Hash),
                FLOW_STEP(f, SaveFileMeta2DB), FLOW_STEP(f, UnlockFile), FLOW_STEP(f, Announce)});
  // A step that threw may have left a lock held.
  f->UnlockFile(fctx);
  std::string err = ResultError(fctx, *f);
  if (!err.empty() || !f->resource) return {std::nullopt, err};
  log::C(fctx).Infof("MakeResourceForUploadFileFlow result:{}", f->resource->String());
  return {ToWire(*f->resource), ""};
}

void cancelChunkUploadFlow::DeleteChunks(const flow::Context& ctx) {
  // There is no HasError-free token override in this flow, so the user key is set here before
  // removal.
  if (HasError() || !node->uploads) return;
  upMeta.UserKey = userKey;
  node->uploads->RemoveFile(ctx, upMeta);
}

std::string CancelChunkUpload(const biz::Drive& node, std::string token, std::string dir_full_key,
                              std::string name, std::int64_t size, std::int64_t last_modified,
                              std::int64_t chunk_size) {
  auto [f, fctx] = NewResourceFlow<cancelChunkUploadFlow>(node, std::move(token));
  f->dirFullKey = std::move(dir_full_key);
  f->upMeta.Name = std::move(name);
  f->upMeta.Size = size;
  f->upMeta.LastModified = last_modified;
  f->upMeta.ChunkSize = chunk_size;
  f->Waterfall(fctx, "CancelChunkUpload", {ParseTokenStep(f), FLOW_STEP(f, DeleteChunks)});
  // Only the token step can mark an error here.
  return ResultError(fctx, *f);
}

}  // namespace velmor::apisvr
