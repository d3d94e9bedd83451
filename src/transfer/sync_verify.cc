// The verification sub-flow of a sync ("SyncFileVeriry"): the SHA-1 of the
// completed temporary file must equal the file's name; then, once no serve
// flow reads the file any more, the files are closed, the temporary file
// takes its final name and the info file goes.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/select.h"
#include "log/log.h"
#include "transfer/sync_file.h"

namespace velmor::transfer {

using base::Context;

namespace {

constexpr int kFileOpTries = 3;
constexpr base::Duration kFileOpPause = std::chrono::milliseconds(300);

std::string_view BaseName(std::string_view dst) {
  auto slash = dst.rfind('/');
  return slash == std::string_view::npos ? dst : dst.substr(slash + 1);
}

struct syncFileVerifyFlow : flow::Flow {
  std::mutex mu;
  std::unique_lock<std::mutex> held;
  syncFileFlow* sf = nullptr;
  std::string sha1Hash;

  void CalcFileHash(const Context& ctx);
  void VerifyFileHash(const Context& ctx);
  void LockForCloseRenameFile(const Context& ctx);
  void CloseTransferFile(const Context& ctx);
  void RenameTransferFile(const Context& ctx);
  void RemoveTransferInfoFile(const Context& ctx);
  void UnlockForCloseRenameFile(const Context&) {
    if (held.owns_lock()) held.unlock();
  }
  void ReportError(const Context& ctx) {
    if (HasError()) PrintErrors(ctx);
  }
  // Runs `op` up to three times, 300 ms apart on the node's clock, with
  // the warning `warn` after each failure; answers the last error.
  base::Error Retry(const Context& ctx, std::string_view warn, const std::function<base::Error()>& op);
  // A completed file is renamed and its info file removed; a file still
  // missing chunks keeps both for a later resume.
  bool Completed() const { return !HasError() && sf->BitmapEmpty(); }
};

void syncFileVerifyFlow::CalcFileHash(const Context&) {
  if (!sf->cfg.CompareSha1OnFinish || !sf->BitmapEmpty()) return;
  if (sf->tmpFile < 0) {
    MarkError("invalid tmp file",
              base::Errorf("{}, transfer tmp file must be opened first", sf->dstFile));
    return;
  }
  auto [hash, err] = sf->hash.Finish(sf->tmpFile, sf->size);
  if (err) {
    MarkError("calc tmp file sha1", err);
    return;
  }
  sha1Hash = hash;
}

void syncFileVerifyFlow::VerifyFileHash(const Context&) {
  if (!HasError() && sf->cfg.CompareSha1OnFinish && !sha1Hash.empty()) {
    std::string_view name = BaseName(sf->dstFile);
    if (name != sha1Hash) {
      MarkError("VerifyFileHash",
                base::Errorf("the sha1 hash must be {}, but got:{}", name, sha1Hash));
    }
  }
  // Readers waiting to hand out the file's last byte learn the outcome now,
  // before the next step waits for them to finish.
  sf->status->SetChecked(Completed());
}

void syncFileVerifyFlow::LockForCloseRenameFile(const Context& ctx) {
  held = std::unique_lock(mu);
  log::C(ctx).Infof("syncFileVerifyFlow wait all serve file flows return begin");
  Transfer& t = *sf->transfer;
  // A cancelled sync stops waiting: the serve flows read through files of
  // their own, and nothing is renamed while chunks are missing.
  while (!sf->syncCtx.Done()) {
    auto serves = t.serves.GetServes(sf->dstFile);
    if (serves.empty()) break;
    for (const ServeWatcherPtr& serve : serves) {
      base::Select sel;
      sel.Fired(serve->Done());
      sel.Done(sf->syncCtx);
      if (t.Deps().clock->Wait(sel, base::TimePoint::max()) != 0) break;
      t.serves.Remove(sf->dstFile, serve.get());
    }
  }
  log::C(ctx).Infof("syncFileVerifyFlow wait all serve file flows return done");
}

void syncFileVerifyFlow::CloseTransferFile(const Context& ctx) {
  // A descriptor is released by close even when it reports an error, so a
  // failed close is reported once and never repeated (the number might
  // already name another file).
  if (auto err = CloseFd(sf->tmpFile)) {
    log::C(ctx, {{"error", err}, {"dstFile", sf->dstFile}, {"retry", 0}})
        .Warnf("close transfer tmp file failed");
    MarkError("CloseTransferFile", base::Errorf("close transfer tmp file failed:{}", err));
  }
  if (auto err = CloseFd(sf->infoFile)) {
    log::C(ctx, {{"error", err}, {"dstFile", sf->dstFile}, {"retry", 0}})
        .Warnf("close transfer info file failed");
    MarkError("CloseTransferFile", base::Errorf("close transfer info file failed:{}", err));
  }
}

base::Error syncFileVerifyFlow::Retry(const Context& ctx, std::string_view warn,
                                      const std::function<base::Error()>& op) {
  base::Error err;
  for (int retry = 0; retry < kFileOpTries; retry++) {
    if (retry > 0) sf->transfer->Deps().clock->SleepFor(base::Context(), kFileOpPause);
    err = op();
    if (!err) return {};
    log::C(ctx, {{"error", err}, {"dstFile", sf->dstFile}, {"retry", retry}})
        .Warnf(fmt::runtime(warn));
  }
  return err;
}

void syncFileVerifyFlow::RenameTransferFile(const Context& ctx) {
  if (!Completed() || !sf->cfg.Rename2Sha1) return;
  auto err = Retry(ctx, "rename transfer tmp file failed", [&]() -> base::Error {
    if (::rename(sf->tmpPath.c_str(), sf->fullPath.c_str()) != 0) {
      return base::Error(std::strerror(errno));
    }
    return {};
  });
  if (err) MarkError("RenameTransferFile", base::Errorf("rename transfer tmp file failed:{}", err));
}

void syncFileVerifyFlow::RemoveTransferInfoFile(const Context& ctx) {
  if (!Completed()) return;
  auto err = Retry(ctx, "remove transfer info file failed", [&]() -> base::Error {
    if (::unlink(sf->infoPath.c_str()) != 0 && errno != ENOENT) {
      return base::Error(std::strerror(errno));
    }
    return {};
  });
  if (err) {
    MarkError("RemoveTransferInfoFile", base::Errorf("remove transfer info file failed:{}", err));
  }
}

}  // namespace

void syncFileFlow::VerifyFile(const Context& ctx) {
  FireStatus(status->Verifying);
  // The verification's errors stay in its own flow: they are logged there
  // and never become the sync's error.
  if (!HasError()) {
    auto [vf, vctx] = flow::New<syncFileVerifyFlow>(ctx);
    vf->sf = this;
    vf->Waterfall(vctx, "SyncFileVeriry",
                  {FLOW_STEP(vf, CalcFileHash), FLOW_STEP(vf, VerifyFileHash),
                   FLOW_STEP(vf, LockForCloseRenameFile), FLOW_STEP(vf, CloseTransferFile),
                   FLOW_STEP(vf, RenameTransferFile), FLOW_STEP(vf, RemoveTransferInfoFile),
                   FLOW_STEP(vf, UnlockForCloseRenameFile), FLOW_STEP(vf, ReportError)});
    vf->UnlockForCloseRenameFile(vctx);
  }
  if (!status->Checked.Fired()) status->SetChecked(false);
  FireStatus(status->Verified);
}

}  // namespace velmor::transfer
