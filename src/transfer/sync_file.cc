/*
 * Copies one file from a remote holder into the store by running a chain of steps on a task
 * spawned by Transfer::SyncFile, which returns a shared status at once. The steps register the
 * sync, may start a direct dial, resolve the target paths, and either resume from a matching
 * temporary and info file pair or create both fresh. They then fill the set of missing chunks and
 * repeat passes until none is missing or the sync is cancelled, then verify and release
 * everything. The missing-chunk bitmap is shared with the status and guarded by its mutex, and
 * routers hand answers in through fileCh via HandChunk. Run fires every status signal and releases
 * files and the registration even when steps are skipped.
 */
#include "transfer/sync_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/go.h"
#include "log/log.h"
#include "transfer/paths.h"

namespace velmor::transfer {

using base::Context;

namespace {

// An info file larger than this is damaged: a bitmap of every 32-bit index
// takes about 512 MiB, a real sync's far less.
constexpr off_t kMaxInfoFileBytes = off_t{1} << 29;
// How long a hand-over sleeps between looks at its deadline and context.
constexpr base::Duration kHandSlice = std::chrono::milliseconds(10);

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Ceiling division: a size of kChunkSize + 1 gives 2 chunks, and a size of 0 or below gives 0.
uint64_t ChunkCount(int64_t size) {
  return size <= 0 ? 0 : static_cast<uint64_t>((size + kChunkSize - 1) / kChunkSize);
}

// Removes `path`; a file already gone is no failure.
base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

// Any stat failure, not only ENOENT, counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Error CloseFd(int& fd) {
  if (fd < 0) return {};
  const int closing = fd;
  fd = -1;
  // The descriptor is released even when close reports an error, so it is
  // never closed twice.
  if (::close(closing) != 0) return base::Errorf("close: {}", std::strerror(errno));
  return {};
}

// The bitmap is created here, so the returned status exposes it before InitSync copies the pointer
// into the flow. A missing cfg falls back to the transfer's own config.
SyncFileStatusPtr Transfer::SyncFile(const Context& ctx, const std::string& targetPeerId,
                                     const std::string& dstFile, int64_t size,
                                     std::optional<Config> cfg) {
  auto status = std::make_shared<SyncFileStatus>();
  status->Bitmap = std::make_shared<MissingChunks>();
  // syncCtx derives from the caller's context, so cancelling the caller ends every wait of the
  // sync; cancel is kept so Run can end it when the flow is over.
  auto [syncCtx, cancel] = base::WithCancel(ctx);
  auto [f, fctx] = flow::New<syncFileFlow>(syncCtx);
  f->transfer = shared_from_this();
  f->targetPeerId = targetPeerId;
  f->dstFile = dstFile;
  f->size = size;
  f->cfg = cfg.value_or(config_);
  f->status = status;
  f->fileCh = std::make_shared<base::Chan<std::shared_ptr<message>>>(syncFileFlow::kFileChBuffer);
  f->callerCtx = ctx;
  f->syncCtx = syncCtx;
  f->cancelSync = cancel;
  // The task holds a shared pointer, which keeps the flow alive until Run returns.
  base::Spawn([f = f, fctx = fctx] { f->Run(fctx); });
  return status;
}

void syncFileFlow::Run(const Context& ctx) {
  Waterfall(ctx, "Transfer.SyncFile",
            {flow::Bind(this, &syncFileFlow::InitSync, "Init"), FLOW_STEP(this, IsAlreadySyncing),
             FLOW_STEP(this, TryBuildP2PConn), FLOW_STEP(this, IsFileExisted),
             FLOW_STEP(this, OpenLastTransFile), FLOW_STEP(this, MakeSureTransFile),
             FLOW_STEP(this, CalcChunks), FLOW_STEP(this, LoopSyncChunks),
             FLOW_STEP(this, VerifyFile), FLOW_STEP(this, FinishClear),
             FLOW_STEP(this, ReportError)});
  // The engine skips the remaining steps after a caller's deadline or a
  // failure raised inside a step: the caller still gets every signal and
  // the files and the registration are still released.
  for (base::Signal* s : {&status->Inited, &status->FilesPrepared, &status->Syncing,
                          &status->Synced, &status->Verifying, &status->Verified}) {
    if (!s->Fired()) FireStatus(*s);
  }
  // A sync that never reached its check reports it as failed.
  if (!status->Checked.Fired()) status->SetChecked(false);
  // FinishClear fires Done, so this runs only when the engine skipped that step, and the cleanup
  // is never done twice.
  if (!status->Done.Fired()) FinishClear(ctx);
  // Cancelling after all steps ends the sync's context once it is no longer needed.
  if (cancelSync) cancelSync();
}

void syncFileFlow::FireStatus(base::Signal& s) {
  // The error is stored before firing, so a waiter woken by the signal already sees it.
  status->SetError(FirstError());
  s.Fire();
}

bool syncFileFlow::BitmapEmpty() const {
  std::lock_guard lock(bitmap->mu);
  return bitmap->bits.isEmpty();
}

uint64_t syncFileFlow::MissingCount() const {
  std::lock_guard lock(bitmap->mu);
  return bitmap->bits.cardinality();
}

// Returns true once the answer is queued. It returns false when the channel is closed, ctx is
// done, or the deadline passes. Even with a zero wait, one send bounded by kHandSlice is tried
// first.
bool syncFileFlow::HandChunk(const Context& ctx, std::shared_ptr<message> msg,
                             base::Duration wait) {
  const base::Clock& clock = *transfer->Deps().clock;
  const base::TimePoint until = clock.Now() + wait;
  // The wait is measured on the node's clock; the channel's own bound only
  // paces the looks at it.
  while (true) {
    switch (fileCh->SendFor(msg, kHandSlice)) {
      case base::ChanStatus::kOk: return true;
      case base::ChanStatus::kClosed: return false;
      case base::ChanStatus::kTimeout: break;
    }
    // ctx here is the handing router's context, not syncCtx; a finished sync is seen through the
    // closed channel.
    if (ctx.Done() || clock.Now() >= until) return false;
  }
}

void syncFileFlow::InitSync(const Context&) {
  bitmap = status->Bitmap;
  // Chunk indices are 32-bit: a larger claimed size cannot be synced.
  if (size < 0 || ChunkCount(size) > (uint64_t{1} << 32)) {
    MarkError("Init", base::Errorf("invalid file size:{}", size));
  }
}

void syncFileFlow::IsAlreadySyncing(const Context& ctx) {
  // AddSync is refused when another flow already holds dstFile. Inited fires in every case, so
  // waiters wake even on an earlier error.
  if (!HasError() && !transfer->AddSync(dstFile, shared_from_this())) {
    MarkError("IsAlreadySyncing", AlreadySyncing);
    log::C(ctx, {{"dstFile", dstFile}}).Infof("the file is already syncing");
  }
  FireStatus(status->Inited);
}

void syncFileFlow::TryBuildP2PConn(const Context&) {
  if (HasError()) return;
  // A dial is started only when the mode allows direct connections and none to the holder exists
  // yet.
  if (cfg.ConnMode != OnlyP2P && cfg.ConnMode != Available) return;
  if (!transfer->conns.GetConns(targetPeerId).empty()) return;
  StartDial();
}

void syncFileFlow::StartDial() {
  // exchange lets only the first of concurrent callers start a dial. When Go fails, the flag is
  // reset so a later call can try again.
  if (dialing.exchange(true)) return;
  auto self = shared_from_this();
  if (!base::Go([self] {
        self->transfer->tryBuildP2PConn(self->callerCtx, self->targetPeerId,
                                        self->cfg.P2PDialRetry);
        self->dialing = false;
      })) {
    dialing = false;
  }
}

void syncFileFlow::IsFileExisted(const Context& ctx) {
  if (HasError()) return;
  // A name from another node that would leave the store is never synced.
  auto [full, err] = GetFullFilePath(transfer->StorePath(), dstFile);
  auto [paths, pathErr] = GetInfoFilePath(transfer->StorePath(), dstFile);
  if (err || pathErr) {
    MarkError("IsFileExisted", err ? err : pathErr);
    return;
  }
  fullPath = full;
  tmpPath = paths.tempPath;
  infoPath = paths.infoPath;
  struct stat st {};
  // Any stat result other than ENOENT, for example a permission error, is treated as an existing
  // file.
  if (::stat(fullPath.c_str(), &st) == 0 || errno != ENOENT) {
    MarkError("IsFileExisted", AlreadyExisted);
    log::C(ctx, {{"dstFile", dstFile}}).Infof("the file is already existed");
  }
}

// A failure here is never a flow error: both files are removed and the descriptors stay -1, so
// MakeSureTransFile starts fresh.
void syncFileFlow::OpenLastTransFile(const Context& ctx) {
  if (HasError()) return;
  std::error_code ec;
  // The error code is not checked; a missing directory shows up when a file is opened.
  std::filesystem::create_directories(std::filesystem::path(tmpPath).parent_path(), ec);
  auto discard = [&] {
    if (auto err = RemoveFile(tmpPath)) {
      log::C(ctx, {{"error", err}, {"tmpFilePath", tmpPath}})
          .Warnf("delete old transfer tmp file failed");
    }
    if (auto err = RemoveFile(infoPath)) {
      log::C(ctx, {{"error", err}, {"infoFilePath", infoPath}})
          .Warnf("delete old transfer info file failed");
    }
  };
  // Without a temporary file, a stray info file is removed too.
  if (!Exists(tmpPath)) {
    discard();
    return;
  }
  if (!Exists(infoPath)) {
    discard();
    log::C(ctx, {{"error", SysError("stat", infoPath, ENOENT)}, {"tmpFilePath", tmpPath}})
        .Warnf("found old transfer tmp file, but missing meta info file");
    return;
  }
  tmpFile = ::open(tmpPath.c_str(), O_RDWR | O_CLOEXEC);
  if (tmpFile < 0) {
    auto err = SysError("open", tmpPath, errno);
    discard();
    log::C(ctx, {{"error", err}, {"tmpFilePath", tmpPath}}).Warnf("open old transfer tmp file failed");
    return;
  }
  infoFile = ::open(infoPath.c_str(), O_RDWR | O_CLOEXEC);
  if (infoFile < 0) {
    auto err = SysError("open", infoPath, errno);
    CloseFd(tmpFile);
    discard();
    log::C(ctx, {{"error", err}, {"infoFilePath", infoPath}}).Warnf("open info file failed");
    return;
  }
  // The info file may be damaged (a crash during its rewrite): read it
  // with the checked decoder, and only trust it when it fits this file.
  base::Error readErr;
  Roaring read;
  struct stat tmpSt {}, infoSt {};
  if (::fstat(tmpFile, &tmpSt) != 0 || ::fstat(infoFile, &infoSt) != 0) {
    readErr = SysError("stat", tmpPath, errno);
  } else if (infoSt.st_size > kMaxInfoFileBytes) {
    readErr = base::Errorf("info file too large: {} bytes", infoSt.st_size);
  } else if (tmpSt.st_size != size) {
    readErr = base::Errorf("tmp file holds {} bytes, the file has {}", tmpSt.st_size, size);
  } else {
    std::string buf(static_cast<std::size_t>(infoSt.st_size), '\0');
    ssize_t n = ::pread(infoFile, buf.data(), buf.size(), 0);
    if (n != static_cast<ssize_t>(buf.size())) {
      readErr = base::Error("short read of info file");
    } else {
      try {
        read = Roaring::readSafe(buf.data(), buf.size());
        // With 3 chunks the largest valid index is 2, so a stored index of 3 rejects the file. An
        // empty set passes the check.
        if (!read.isEmpty() && read.maximum() >= ChunkCount(size)) {
          readErr = base::Error("info file lists chunks beyond the end of the file");
        }
      } catch (const std::exception& e) {
        readErr = base::Errorf("bad info file: {}", e.what());
      }
    }
  }
  if (readErr) {
    CloseFd(tmpFile);
    CloseFd(infoFile);
    discard();
    log::C(ctx, {{"error", readErr}}).Warnf("read info file failed");
    return;
  }
  log::C(ctx, {{"dstFile", dstFile}, {"missing", read.cardinality()}, {"chunks", ChunkCount(size)}})
      .Infof("resume the sync from its info file");
  // The bitmap is shared with the status, so it is replaced under its lock.
  std::lock_guard lock(bitmap->mu);
  bitmap->bits = std::move(read);
}

void syncFileFlow::MakeSureTransFile(const Context& ctx) {
  // This runs only when no temporary file was resumed. O_TRUNC followed by ftruncate gives a file
  // of exactly `size` bytes before any chunk arrives.
  if (!HasError() && tmpFile < 0) {
    tmpFile = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (tmpFile < 0) {
      MarkError("create tmpFile", SysError("open", tmpPath, errno));
    } else if (::ftruncate(tmpFile, size) != 0) {
      auto err = SysError("truncate", tmpPath, errno);
      if (auto cerr = CloseFd(tmpFile)) {
        log::C(ctx, {{"error", cerr}, {"tmpFilePath", tmpPath}}).Warnf("1 close tmpFile failed");
      }
      // The half-made temporary file is removed so a later sync does not try to resume from it.
      if (auto rerr = RemoveFile(tmpPath)) {
        log::C(ctx, {{"error", rerr}, {"tmpFilePath", tmpPath}}).Warnf("delete old tmpFile failed");
      }
      MarkError("truncate tmpFile", err);
    } else {
      infoFile = ::open(infoPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (infoFile < 0) {
        auto err = SysError("open", infoPath, errno);
        // The temporary file stays on disk; without its info file, the next sync discards it.
        if (auto cerr = CloseFd(tmpFile)) {
          log::C(ctx, {{"error", cerr}, {"tmpFilePath", tmpPath}}).Warnf("2 close tmpFile failed");
        }
        MarkError("create infoFile", err);
      }
    }
  }
  // FilesPrepared fires whether or not the files could be made.
  FireStatus(status->FilesPrepared);
}

void syncFileFlow::CalcChunks(const Context& ctx) {
  if (HasError()) return;
  {
    std::lock_guard lock(bitmap->mu);
    // An empty set, even one read from an info file, is refilled with every chunk in [0,
    // ChunkCount(size)).
    if (!bitmap->bits.isEmpty()) return;  // resumed: the info file's set stands
    bitmap->bits.addRange(0, ChunkCount(size));
  }
  // A failed save is only logged, because the first pass rewrites the info file anyway.
  if (auto [stage, err] = SaveBitmap(); err) {
    log::C(ctx, {{"error", err}}).Warnf("save bitmap to infoFile failed");
  }
}

std::pair<std::string, base::Error> syncFileFlow::SaveBitmap() {
  std::string buf;
  {
    std::lock_guard lock(bitmap->mu);
    // getSizeInBytes gives room for the portable form; the second resize trims the buffer to the
    // bytes actually written.
    buf.resize(bitmap->bits.getSizeInBytes(true));
    buf.resize(bitmap->bits.write(buf.data(), true));
  }
  // The lock is released before any I/O. The rewrite is not atomic, so a crash can leave a partial
  // file for the checked decoder to reject.
  if (::ftruncate(infoFile, 0) != 0) {
    return {"truncate info file", SysError("truncate", infoPath, errno)};
  }
  if (::lseek(infoFile, 0, SEEK_SET) < 0) {
    return {"seek info file to start", base::Errorf("off:{}, {}", 0, std::strerror(errno))};
  }
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(infoFile, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is reported as EIO so the loop cannot spin.
    if (n <= 0) return {"write info file", SysError("write", infoPath, n < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void syncFileFlow::LoopSyncChunks(const Context& ctx) {
  FireStatus(status->Syncing);
  if (!HasError()) {
    log::C(ctx, {{"dstFile", dstFile}}).Infof("LoopSyncChunks begin");
    while (!syncCtx.Done() && !BitmapEmpty()) syncChunks(ctx);
    log::C(ctx, {{"dstFile", dstFile}}).Infof("LoopSyncChunks exit");
  }
  // Syncing and Synced fire even when an earlier step failed.
  FireStatus(status->Synced);
}

void syncFileFlow::FinishClear(const Context&) {
  // The registration goes first, so a new sync of the same name can start once Done fires.
  transfer->RemoveSync(dstFile, this);
  // A router still handing an answer over gives up at once.
  fileCh->Close();
  // Closed by the verification; left open only when it did not run.
  CloseFd(tmpFile);
  // CloseFd on a descriptor that is already -1 does nothing, so the second call from Run adds
  // nothing.
  CloseFd(infoFile);
  FireStatus(status->Done);
}

void syncFileFlow::ReportError(const Context& ctx) {
  if (HasError()) PrintErrors(ctx);
}

}  // namespace velmor::transfer
