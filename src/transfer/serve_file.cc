#include "transfer/serve_file.h"

#include <cstdio>
#include <optional>

#include "base/go.h"
#include "base/select.h"
#include "log/log.h"
#include "transfer/paths.h"

namespace velmor::transfer {

namespace {

using namespace std::chrono_literals;

// How long ServeFile waits for the sync to start, to be ready to sync, and
// to finish its verification.
constexpr base::Duration kSyncReadyWait = 60s;
// A serving loop waiting for a chunk also looks at the chunk map this
// often, in case it missed the sync's notice.
constexpr base::Duration kChunkRecheck = 1s;
// The most a serving loop hands over at once: the chunk at the position
// and the arrived chunks after it, so the reader takes a run of chunks
// without a task switch per chunk.
constexpr int64_t kServeSpan = int64_t{1} << 20;

const base::Error ErrClosedPipe("io: read/write on closed pipe");

// The position `offset` from `whence` (SEEK_SET, SEEK_CUR or SEEK_END).
std::pair<int64_t, base::Error> seekPosition(int64_t offset, int whence, int64_t cur,
                                             int64_t size) {
  int64_t from = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: from = cur; break;
    case SEEK_END: from = size; break;
    default: return {cur, base::Errorf("seek: invalid whence {}", whence)};
  }
  if ((offset > 0 && from > INT64_MAX - offset) || from + offset < 0) {
    return {cur, base::Error("seek: invalid offset")};
  }
  return {from + offset, base::Error()};
}

}  // namespace

std::pair<FileStreamPtr, base::Error> Transfer::ServeFile(const base::Context& ctx,
                                                          const std::string& targetPeerId,
                                                          const std::string& dstFile, int64_t size,
                                                          std::optional<Config> cfg) {
  auto [f, fctx] = flow::New<serveFileFlow>(ctx);
  f->transfer = shared_from_this();
  f->targetPeerId = targetPeerId;
  f->dstFile = dstFile;
  f->size = size;
  f->cfg = cfg.value_or(config_);
  f->ctx = fctx;
  f->Waterfall(fctx, "Transfer.ServeFile",
               {FLOW_STEP(f, ReadCompleteFile), FLOW_STEP(f, LaunchSyncFile),
                FLOW_STEP(f, OpenTransferTmpFile), FLOW_STEP(f, LoopServeChunks),
                FLOW_STEP(f, Result)});
  // The stream holds the flow, never the other way round.
  FileStreamPtr content = std::move(f->content);
  if (f->HasError()) {
    f->Clear();
    return {nullptr, f->FirstError()};
  }
  return {content, base::Error()};
}

void serveFileFlow::openCompleteFile(const base::Context&, const std::string& fullPath) {
  auto stat = GetFileStat(transfer->StorePath(), dstFile);
  auto [file, err] = ReadOnlyFile::Open(fullPath);
  if (err) return MarkError("TryReadCompleteFile", err);
  {
    std::lock_guard lock(fileMu_);
    file_ = file;
  }
  if (stat) size = static_cast<int64_t>(stat->size);
  isCompleteFileExist = true;
  content = std::make_shared<serveFileReader>(shared_from_this());
}

void serveFileFlow::ReadCompleteFile(const base::Context& ctx) {
  if (HasError()) return;
  auto [fullPath, err] = GetFullFilePath(transfer->StorePath(), dstFile);
  if (err) return MarkError("TryReadCompleteFile", err);
  auto stat = GetFileStat(transfer->StorePath(), dstFile);
  if (stat && stat->isRegular) openCompleteFile(ctx, fullPath);
}

void serveFileFlow::LaunchSyncFile(const base::Context& ctx) {
  if (HasError() || isCompleteFileExist) return;
  if (auto sync = transfer->GetSync(dstFile)) {
    syncFileStatus = sync->Status();
    log::C(ctx, {{"dstFile", dstFile}}).Infof("the file is syncing");
    return;
  }
  auto status = transfer->SyncFile(ctx, targetPeerId, dstFile, size, cfg);
  if (!transfer->Deps().clock->WaitFired(status->Inited, kSyncReadyWait)) {
    return MarkError("LaunchSyncFile", base::Errorf("wait sync file({}) flow init timeout", dstFile));
  }
  auto err = status->GetError();
  // Another serve started the same sync a moment earlier: join that one.
  if (err == AlreadySyncing) {
    if (auto sync = transfer->GetSync(dstFile)) {
      syncFileStatus = sync->Status();
      log::C(ctx, {{"dstFile", dstFile}}).Infof("the file is syncing");
      return;
    }
  }
  if (err) {
    return MarkError("LaunchSyncFile",
                     base::Errorf("SyncFileFlow has error:{}, dstFile:{}", err, dstFile));
  }
  syncFileStatus = status;
}

void serveFileFlow::readVerifiedFile(const base::Context& ctx) {
  auto& status = *syncFileStatus;
  if (!transfer->Deps().clock->WaitFired(status.Verified, kSyncReadyWait)) {
    return MarkError("OpenTransferTmpFile",
                     base::Errorf("wait sync file({}) verify timeout", dstFile));
  }
  auto [fullPath, err] = GetFullFilePath(transfer->StorePath(), dstFile);
  auto stat = GetFileStat(transfer->StorePath(), dstFile);
  if (err || !stat || !stat->isRegular) {
    // The verification refused the content (or did not rename it): there
    // is no complete file, and the partial one must not pass for it.
    auto syncErr = status.GetError();
    return MarkError("OpenTransferTmpFile",
                     syncErr ? syncErr
                             : base::Errorf("sync file({}) finished without a complete file",
                                            dstFile));
  }
  openCompleteFile(ctx, fullPath);
  if (HasError()) return;
  log::C(ctx, {{"dstFile", dstFile}})
      .Infof(
          "the file sync finish and close, rename transfer file done, just read the exist "
          "complete file");
}

void serveFileFlow::OpenTransferTmpFile(const base::Context& ctx) {
  if (HasError() || isCompleteFileExist) return;
  auto& status = *syncFileStatus;
  if (status.Verifying.Fired()) return readVerifiedFile(ctx);
  if (!transfer->Deps().clock->WaitFired(status.Syncing, kSyncReadyWait)) {
    return MarkError("OpenTransferTmpFile",
                     base::Errorf("wait sync file({}) flow ready timeout", dstFile));
  }
  if (auto err = status.GetError()) return MarkError("OpenTransferTmpFile", err);
  if (!status.Bitmap) {
    return MarkError("OpenTransferTmpFile",
                     base::Errorf("sync file({}) has no chunk map", dstFile));
  }
  log::C(ctx, {{"dstFile", dstFile}}).Infof("OpenTransferTmpFile, sync file flow is ready");
  auto [paths, perr] = GetInfoFilePath(transfer->StorePath(), dstFile);
  if (perr) return MarkError("OpenTransferTmpFile", perr);
  auto [file, err] = ReadOnlyFile::Open(paths.tempPath);
  if (err) {
    // The verification may have renamed the temporary file meanwhile.
    if (status.Verifying.Fired()) return readVerifiedFile(ctx);
    return MarkError("OpenTransferTmpFile",
                     base::Errorf("failed:{}, tmpFilePath:{}", err, paths.tempPath));
  }
  {
    std::lock_guard lock(fileMu_);
    file_ = file;
  }
  transfer->serves.Add(dstFile, shared_from_this());
}

void serveFileFlow::LoopServeChunks(const base::Context& ctx) {
  if (HasError() || isCompleteFileExist) return;
  auto reader = std::make_shared<serveChunkReader>(shared_from_this(), ctx);
  content = reader;
  reader->Start();
}

void serveFileFlow::Result(const base::Context& ctx) { PrintErrors(ctx); }

bool serveFileFlow::NotifyChunk(int64_t idx, base::Duration) {
  // Never waits: a full buffer already holds a wake-up the loop has not
  // taken, and the loop reads which chunks have arrived from the map.
  if (RecvSyncChunk.TrySend(idx)) return true;
  return !RecvSyncChunk.Closed();
}

ReadOnlyFilePtr serveFileFlow::File() const {
  std::lock_guard lock(fileMu_);
  return file_;
}

void serveFileFlow::Clear() {
  if (cleared_.exchange(true)) return;
  log::C(ctx).Infof("serve file flow clear. dstFile:{}", dstFile);
  transfer->serves.Remove(dstFile, this);
  RecvSyncChunk.Close();
  ReadOnlyFilePtr file;
  {
    std::lock_guard lock(fileMu_);
    file = std::move(file_);
  }
  // The file is closed before Done fires: a sync waiting for Done may then
  // close and rename the temporary file. close(2) is not retried: it
  // releases the descriptor even when it fails.
  if (file) {
    if (auto err = file->Close()) {
      log::C(ctx, {{"error", err}, {"dstFile", dstFile}, {"retry", 0}})
          .Warnf("serveFileFlow close file failed");
    }
  }
  done_.Fire();
}

// serveFileReader

std::pair<std::size_t, base::Error> serveFileReader::Read(std::span<char> buf) {
  auto file = flow_->File();
  if (!file) return {0, ErrClosedPipe};
  std::lock_guard lock(mu_);
  auto [n, err] = file->ReadAt(buf, pos_);
  pos_ += static_cast<int64_t>(n);
  return {n, err};
}

std::pair<int64_t, base::Error> serveFileReader::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  auto [pos, err] = seekPosition(offset, whence, pos_, flow_->size);
  if (!err) pos_ = pos;
  return {pos, err};
}

base::Error serveFileReader::Close() {
  flow_->Clear();
  return base::Error();
}

// serveChunkReader

void serveChunkReader::Start() {
  std::weak_ptr<serveChunkReader> weak = weak_from_this();
  uint64_t cancelId = ctx_.OnCancel([weak] {
    if (auto self = weak.lock()) self->closePipe();
  });
  base::Spawn([self = shared_from_this(), cancelId] {
    self->loop();
    self->ctx_.RemoveOnCancel(cancelId);
  });
}

std::pair<std::size_t, base::Error> serveChunkReader::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  while (true) {
    if (pos_ >= flow_->size || buf.empty()) return {0, base::Error()};
    if (!offered_.empty()) {
      std::size_t n = std::min(buf.size(), offered_.size());
      std::copy_n(offered_.data(), n, buf.data());
      offered_.remove_prefix(n);
      pos_ += static_cast<int64_t>(n);
      if (offered_.empty()) cv_.notify_all();
      return {n, base::Error()};
    }
    if (closed_) return {0, ErrClosedPipe};
    // Bounded by the serving loop: it offers bytes or closes the stream
    // when it stops (its context ended, the sync ended, Close).
    cv_.wait(lock);
  }
}

std::pair<int64_t, base::Error> serveChunkReader::Seek(int64_t offset, int whence) {
  int64_t pos;
  {
    std::lock_guard lock(mu_);
    base::Error err;
    std::tie(pos, err) = seekPosition(offset, whence, pos_, flow_->size);
    if (err) return {pos, err};
    if (pos != pos_) {
      pos_ = pos;
      ++gen_;
      offered_ = {};  // bytes of the old position are not delivered
      cv_.notify_all();
    }
  }
  seekPoke_.TrySend(1);
  return {pos, base::Error()};
}

base::Error serveChunkReader::Close() {
  closePipe();
  flow_->Clear();
  return base::Error();
}

void serveChunkReader::closePipe() {
  std::lock_guard lock(mu_);
  closed_ = true;
  offered_ = {};
  cv_.notify_all();
}

std::pair<uint64_t, int64_t> serveChunkReader::position() {
  std::lock_guard lock(mu_);
  return {gen_, pos_};
}

std::pair<serveChunkReader::offerResult, std::size_t> serveChunkReader::offer(
    uint64_t gen, std::string_view data) {
  std::unique_lock lock(mu_);
  if (closed_) return {offerResult::closed, 0};
  if (gen != gen_) return {offerResult::moved, 0};
  offered_ = data;
  cv_.notify_all();
  auto until = ctx_.Deadline().value_or(base::TimePoint::max());
  cv_.wait_until(lock, until, [&] { return offered_.empty() || closed_ || gen != gen_; });
  std::size_t taken = data.size() - offered_.size();
  if (!offered_.empty() && !closed_ && gen == gen_) closed_ = true;  // the deadline passed
  offered_ = {};
  if (closed_) return {offerResult::closed, taken};
  if (gen != gen_) return {offerResult::moved, taken};
  return {offerResult::taken, taken};
}

bool serveChunkReader::waitChunk(int64_t idx, uint64_t gen) {
  auto& status = *flow_->syncFileStatus;
  std::optional<int64_t> got;
  base::Select sel;
  sel.Recv<int64_t>(flow_->RecvSyncChunk, [&](std::optional<int64_t> v) { got = v; });
  sel.Recv<int>(seekPoke_);
  sel.Done(ctx_);
  sel.Fired(flow_->Done());
  if (idx >= 0) sel.Fired(status.Synced);
  flow_->transfer->Deps().clock->WaitFor(sel, kChunkRecheck);
  if (ctx_.Done()) {
    log::C(ctx_, {{"dstFile", flow_->dstFile}}).Infof("serveFileFlow is canceled");
    return false;
  }
  if (flow_->Done().Fired()) return false;
  if (got) {
    log::C(ctx_, {{"dstFile", flow_->dstFile}, {"chunkIdx", *got}, {"wantChunkIdx", idx}})
        .Infof("syncFileFlow recv a chunk");
  }
  // The sync's chunk loop has ended: a chunk still missing never comes.
  if (idx >= 0 && status.Synced.Fired() && status.Bitmap->Has(static_cast<uint32_t>(idx)) &&
      position().first == gen) {
    log::C(ctx_, {{"dstFile", flow_->dstFile}, {"chunkIdx", idx}})
        .Warnf("LoopServeChunks sync ended without the chunk");
    return false;
  }
  return true;
}

serveChunkReader::checkResult serveChunkReader::waitChecked(uint64_t gen) {
  auto& status = *flow_->syncFileStatus;
  while (!status.Checked.Fired()) {
    base::Select sel;
    sel.Fired(status.Checked);
    sel.Recv<int>(seekPoke_);
    sel.Done(ctx_);
    sel.Fired(flow_->Done());
    flow_->transfer->Deps().clock->WaitFor(sel, kChunkRecheck);
    if (ctx_.Done() || flow_->Done().Fired()) return checkResult::stopped;
    if (position().first != gen) return checkResult::moved;
  }
  return status.ContentGood() ? checkResult::good : checkResult::bad;
}

void serveChunkReader::loop() {
  const auto& dstFile = flow_->dstFile;
  const int64_t size = flow_->size;
  log::C(ctx_, {{"dstFile", dstFile}}).Infof("LoopServeChunks begin");
  std::string buf(static_cast<std::size_t>(kServeSpan + kChunkSize), '\0');
  auto [gen, pos] = position();
  bool delivered = false;  // bytes were handed over since the last Seek
  int64_t wanted = -1;     // the chunk this loop last asked the sync for first
  int64_t runStart = pos;  // where the delivery since the last Seek began
  while (true) {
    if (ctx_.Done()) {
      log::C(ctx_, {{"dstFile", dstFile}}).Infof("serveFileFlow is canceled");
      break;
    }
    if (auto [g, p] = position(); g != gen) {
      gen = g;
      pos = p;
      delivered = false;
      wanted = -1;  // a seek names its chunk again, even the same one
      runStart = pos;
    }
    if (flow_->Done().Fired()) break;
    if (pos >= size) {
      // Delivered to the end: done. Moved there by a Seek: wait for the
      // next Seek or the end of the stream.
      if (delivered || !waitChunk(-1, gen)) break;
      continue;
    }
    int64_t idx = pos / kChunkSize;
    auto& status = *flow_->syncFileStatus;
    if (idx > UINT32_MAX || status.Bitmap->Has(static_cast<uint32_t>(idx))) {
      // Once per chunk waited for: the sync asks for it and those after it
      // first, so a seek far ahead is served without the whole file.
      if (idx != wanted) {
        status.WantFrom(idx);
        wanted = idx;
      }
      if (!waitChunk(idx, gen)) break;
      continue;
    }
    auto file = flow_->File();
    if (!file) break;
    int64_t end = std::min((idx + 1) * kChunkSize, size);
    while (end < size && end - pos < kServeSpan &&
           !status.Bitmap->Has(static_cast<uint32_t>(end / kChunkSize))) {
      end = std::min(end + kChunkSize, size);
    }
    int64_t want = end - pos;
    auto [n, err] = file->ReadAt({buf.data(), static_cast<std::size_t>(want)}, pos);
    log::C(ctx_, {{"chunkIdx", idx}, {"len(data)", n}}).Infof("send data to ServeChunkReader");
    if (err || n == 0) {
      log::C(ctx_, {{"dstFile", dstFile}, {"error", err ? err : base::Error("EOF")}})
          .Infof("LoopServeChunks read file failed");
      break;
    }
    // A reader taking the whole file gets its last byte only once the file
    // has passed its check: content that fails it ends one byte short (the
    // download fails) instead of passing for good.
    if (runStart == 0 && pos + static_cast<int64_t>(n) == size) {
      if (n > 1) {
        n -= 1;
      } else if (auto checked = waitChecked(gen); checked != checkResult::good) {
        if (checked == checkResult::moved) continue;
        if (checked == checkResult::bad) {
          log::C(ctx_, {{"dstFile", dstFile}}).Warnf("LoopServeChunks the file failed its check, its end is held back");
        }
        break;
      }
    }
    auto [result, taken] = offer(gen, {buf.data(), n});
    if (result == offerResult::closed) {
      log::C(ctx_, {{"dstFile", dstFile},
                    {"error", ErrClosedPipe},
                    {"mustWrite", n},
                    {"factWrite", taken}})
          .Warnf("send data to serveChunkReader failed");
      break;
    }
    if (result == offerResult::taken) {
      pos += static_cast<int64_t>(n);
      delivered = true;
    }
  }
  log::C(ctx_, {{"dstFile", dstFile}}).Infof("LoopServeChunks exit");
  closePipe();
  flow_->Clear();
}

}  // namespace velmor::transfer
