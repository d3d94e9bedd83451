// The chunk-answer flow ("handle msg_slice"): reads one requested chunk of
// a file this node holds and sends it back as a slice_data message.
#include <memory>
#include <string>

#include "flow/flow.h"
#include "log/log.h"
#include "transfer/chunk_cache.h"
#include "transfer/paths.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

namespace {

// True for the names of a file still being received: its content is not
// complete, so it is never served as if it were.
bool isTransferPartName(const std::string& path) {
  return path.ends_with(".tf") || path.ends_with(".tf.info");
}

struct readLocalFileFlow : flow::Flow {
  Transfer* transfer = nullptr;
  ChunkCaches* caches = nullptr;
  ConnPtr conn;
  const message* msg = nullptr;
  int64_t idx = 0;
  const ResolvedDst* resolved = nullptr;  // the request's DstFile, resolved once for all its indexes
  std::string fullPath;
  std::string cacheKey;
  ReadOnlyFilePtr file;
  std::shared_ptr<const std::string> data;
  bool done = false;  // the chunk came from the cache

  void CalcCacheKey(const base::Context& ctx) {
    auto [path, err] = resolved ? *resolved : ResolveDstFile(transfer->StorePath(), msg->DstFile);
    if (err) return MarkError("CalcCacheKey", err);
    if (isTransferPartName(path)) {
      return MarkError("CalcCacheKey", base::Errorf("partial file is not served: {}", msg->DstFile));
    }
    if (msg->ChunkLen < 1 || msg->ChunkLen > kChunkSize) {
      return MarkError("CalcCacheKey", base::Errorf("invalid chunk length:{}", msg->ChunkLen));
    }
    if (idx < 0) return MarkError("CalcCacheKey", base::Errorf("invalid chunk index:{}", idx));
    fullPath = path;
    cacheKey = fullPath + "/" + std::to_string(idx);
    log::C(ctx, {{"fullPath", fullPath}, {"cacheKey", cacheKey}}).Infof("CalcCacheKey");
  }

  void ReadFromCache(const base::Context&) {
    if (HasError()) return;
    if ((data = caches->GetChunk(cacheKey))) done = true;
  }

  void OpenDstFile(const base::Context&) {
    if (HasError() || done) return;
    if ((file = caches->GetFile(fullPath))) return;
    auto [opened, err] = ReadOnlyFile::Open(fullPath);
    if (err) return MarkError("open dstFile for read", err);
    file = caches->PutFile(fullPath, opened);
  }

  void ReadFromFile(const base::Context&) {
    if (HasError() || done) return;
    // The whole chunk is read and cached whatever the request's length,
    // so a short request never leaves a short chunk for later ones.
    auto buf = std::make_shared<std::string>();
    if (idx <= std::numeric_limits<int64_t>::max() / kChunkSize) {
      buf->resize(kChunkSize);
      auto [n, err] = file->ReadAt(*buf, idx * kChunkSize);
      if (err) return MarkError("read local file failed", base::Errorf("n:{}, {}", n, err));
      buf->resize(n);
    }
    data = std::move(buf);
  }

  void CacheChunkData(const base::Context&) {
    if (HasError() || done) return;
    caches->PutChunk(cacheKey, data);
  }

  void SendChunkResponse(const base::Context& ctx) {
    if (HasError()) return;
    log::C(ctx, {{"ChunkIdx", idx}}).Infof("send slice_data as one chunk");
    message resp;
    resp.RequestId = msg->RequestId;
    resp.FromPeerId = transfer->PeerId();
    resp.Kind = slice_data;
    resp.DstFile = msg->DstFile;
    std::size_t n = std::min<std::size_t>(data->size(), static_cast<std::size_t>(msg->ChunkLen));
    resp.ChunkLen = static_cast<int64_t>(n);
    resp.ChunkIdx = {idx};
    auto [written, err] = conn->WriteMessage(resp, std::string_view(*data).substr(0, n));
    if (err) log::C(ctx, {{"error", err}}).Infof("send slice_data response failed");
  }

  void ReportError(const base::Context& ctx) { PrintErrors(ctx); }
};

}  // namespace

void Transfer::handleMsgSlice(const base::Context& ctx, const ConnPtr& conn, const message& msg,
                              int64_t idx, const ResolvedDst* resolved) {
  auto [f, fctx] = flow::New<readLocalFileFlow>(ctx);
  f->resolved = resolved;
  f->transfer = this;
  f->caches = caches_.get();
  f->conn = conn;
  f->msg = &msg;
  f->idx = idx;
  f->Waterfall(fctx, "handle msg_slice",
               {FLOW_STEP(f, CalcCacheKey), FLOW_STEP(f, ReadFromCache), FLOW_STEP(f, OpenDstFile),
                FLOW_STEP(f, ReadFromFile), FLOW_STEP(f, CacheChunkData),
                FLOW_STEP(f, SendChunkResponse), FLOW_STEP(f, ReportError)});
}

}  // namespace velmor::transfer
