// One pass of a sync ("sync chunk"): find connections to the holder, ask
// each for up to 320 missing chunks, take the answers until they stop
// coming, and record what is still missing. Each answer is written by the
// flow "recv chunk data", on the sync's task.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/select.h"
#include "log/log.h"
#include "p2p/tracker_message.h"
#include "transfer/conn_pubsub.h"
#include "transfer/sync_file.h"

namespace velmor::transfer {

using base::Context;

namespace {

constexpr std::size_t kChunksPerConn = 320;
constexpr base::Duration kChunkWait = std::chrono::seconds(3);
constexpr base::Duration kConnPause = std::chrono::seconds(5);
constexpr base::Duration kNotifyServeWait = std::chrono::milliseconds(100);

}  // namespace

struct syncChunkFlow : flow::Flow {
  syncFileFlow* sf = nullptr;
  uint8_t connMode = 0;
  std::vector<ConnPtr> conns;
  std::vector<int64_t> wantChunks;  // ascending

  void ConfirmConnMode(const Context& ctx);
  void FindAvailableConn(const Context& ctx);
  void GetWantChunkIndex(const Context& ctx);
  void SendSliceRequest(const Context& ctx);
  void WaitForChunkData(const Context& ctx);
  void UpdateInfoFile(const Context& ctx);
  void ReportError(const Context& ctx) {
    if (HasError()) PrintErrors(ctx);
  }
};

namespace {

struct recvChunkFlow : flow::Flow {
  syncFileFlow* sf = nullptr;
  syncChunkFlow* sc = nullptr;
  const message* msg = nullptr;
  int64_t chunkIdx = -1;

  void CheckMsg(const Context& ctx);
  void WriteData2File(const Context& ctx);
  void UpdateBitmap(const Context& ctx);
  void NotifyServeFile(const Context& ctx);
  void ReportError(const Context& ctx) {
    if (HasError()) PrintErrors(ctx);
  }
};

}  // namespace

void syncFileFlow::syncChunks(const Context& ctx) {
  auto [sc, sctx] = flow::New<syncChunkFlow>(ctx);
  sc->sf = this;
  sc->connMode = cfg.ConnMode;
  sc->Waterfall(sctx, "sync chunk",
                {FLOW_STEP(sc, ConfirmConnMode), FLOW_STEP(sc, FindAvailableConn),
                 FLOW_STEP(sc, GetWantChunkIndex), FLOW_STEP(sc, SendSliceRequest),
                 FLOW_STEP(sc, WaitForChunkData), FLOW_STEP(sc, UpdateInfoFile),
                 FLOW_STEP(sc, ReportError)});
}

void syncChunkFlow::ConfirmConnMode(const Context&) {
  if (connMode == 0) connMode = sf->transfer->DefaultConfig().ConnMode;
  if (connMode == 0) connMode = Available;
}

void syncChunkFlow::FindAvailableConn(const Context& ctx) {
  if (HasError()) return;
  Transfer& t = *sf->transfer;
  const std::string& holder = sf->targetPeerId;
  for (int k = 0;; k++) {
    conns.clear();
    if (connMode == OnlyP2P) {
      conns = t.conns.GetConns(holder);
      if (conns.empty() && k > 0) {
        t.tryBuildP2PConn(sf->callerCtx, holder, sf->cfg.P2PDialRetry);
        conns = t.conns.GetConns(holder);
      }
    } else if (connMode == OnlyRelay) {
      if (ConnPtr relay = t.NewConnPubsub(holder)) conns.push_back(relay);
    } else {
      conns = t.conns.GetConns(holder);
      if (conns.empty()) {
        if (ConnPtr relay = t.NewConnPubsub(holder)) conns.push_back(relay);
        sf->StartDial();
      }
    }
    log::C(ctx, {{"conns.len", conns.size()}}).Infof("FindAvailableConn");
    if (!conns.empty()) return;
    // No limit: only the sync's cancellation ends the search.
    if (!t.Deps().clock->SleepFor(sf->syncCtx, kConnPause)) return;
  }
}

std::vector<int64_t> pickWantChunks(const Roaring& missing, int64_t wantFrom, std::size_t limit) {
  std::vector<int64_t> out;
  auto it = missing.begin();
  // From `wantFrom` on while a chunk is missing there; else from the first.
  if (wantFrom > 0 && !missing.isEmpty() && int64_t{missing.maximum()} >= wantFrom) {
    it.equalorlarger(static_cast<uint32_t>(wantFrom));
  }
  for (; it != missing.end() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

void syncChunkFlow::GetWantChunkIndex(const Context& ctx) {
  if (HasError()) return;
  // A reader waiting for a chunk (after a seek, say) is served first: the
  // pass asks from that chunk on, in ascending order as every request is,
  // and the passes after it go on from there, then wrap to the first
  // missing chunk. The window never exceeds the pass's bound.
  const std::size_t limit = conns.size() * kChunksPerConn;
  {
    std::lock_guard lock(sf->bitmap->mu);
    wantChunks = pickWantChunks(sf->bitmap->bits, sf->status->WantedFrom(), limit);
  }
  if (wantChunks.empty()) {
    Cancel(ctx);
    return;
  }
  log::C(ctx, {{"dstFile", sf->dstFile}, {"wantChunks.len", wantChunks.size()}})
      .Infof("want chunk index");
}

void syncChunkFlow::SendSliceRequest(const Context& ctx) {
  if (HasError()) return;
  message req;
  req.RequestId = p2p::makeGUID();
  req.FromPeerId = sf->transfer->PeerId();
  req.Kind = slice;
  req.DstFile = sf->dstFile;
  req.ChunkLen = kChunkSize;
  bool sent = false;
  for (std::size_t j = 0; j < conns.size(); j++) {
    const ConnPtr& conn = conns[j];
    const bool relayed = dynamic_cast<const ConnPubsub*>(conn.get()) != nullptr;
    log::C(ctx, {{"remotePeerId", conn->RemotePeerId()}, {"connKind", relayed ? "relay" : "p2p"}})
        .Infof("send slice request");
    const std::size_t from = j * kChunksPerConn;
    if (from >= wantChunks.size()) break;
    const std::size_t to = std::min(from + kChunksPerConn, wantChunks.size());
    req.ChunkIdx.assign(wantChunks.begin() + from, wantChunks.begin() + to);
    if (auto [n, err] = conn->Write(FrameMessage(req)); err) {
      log::C(ctx, {{"error", err}, {"remotePeerId", conn->RemotePeerId()}})
          .Infof("send slice request failed");
      if (auto cerr = conn->Close()) {
        log::C(ctx, {{"error", cerr}, {"remotePeerId", conn->RemotePeerId()}})
            .Warnf("close peer-connection failed");
      }
      continue;
    }
    sent = true;
  }
  if (!sent) MarkError("send slice request", base::Error("send to all connectins failed"));
}

void syncChunkFlow::WaitForChunkData(const Context& ctx) {
  if (HasError()) return;
  log::C(ctx, {{"dstFile", sf->dstFile}, {"wantChunks.len", wantChunks.size()}})
      .Infof("wait chunk data begin");
  base::Clock& clock = *sf->transfer->Deps().clock;
  while (!wantChunks.empty()) {
    std::shared_ptr<message> got;
    base::Select sel;
    sel.Recv<std::shared_ptr<message>>(
        *sf->fileCh, [&](std::optional<std::shared_ptr<message>> m) { got = m.value_or(nullptr); });
    sel.Done(sf->syncCtx);
    const int hit = clock.WaitFor(sel, kChunkWait);
    if (hit == 0 && got) {
      sf->recvChunkData(ctx, *this, *got);
      continue;
    }
    if (hit < 0) log::C(ctx, {{"dstFile", sf->dstFile}}).Infof("wait for chunk data timeout");
    break;
  }
  log::C(ctx).Infof("wait chunk data exit");
}

void syncChunkFlow::UpdateInfoFile(const Context& ctx) {
  if (HasError()) return;
  if (auto [stage, err] = sf->SaveBitmap(); err) {
    MarkError(stage, err);
    return;
  }
  log::C(ctx, {{"n", sf->MissingCount()}}).Infof("remain chunks");
}

void syncFileFlow::recvChunkData(const Context& ctx, syncChunkFlow& sc, const message& msg) {
  auto [rf, rctx] = flow::New<recvChunkFlow>(ctx);
  rf->sf = this;
  rf->sc = &sc;
  rf->msg = &msg;
  rf->Waterfall(rctx, "recv chunk data",
                {FLOW_STEP(rf, CheckMsg), FLOW_STEP(rf, WriteData2File),
                 FLOW_STEP(rf, UpdateBitmap), FLOW_STEP(rf, NotifyServeFile),
                 FLOW_STEP(rf, ReportError)});
}

void recvChunkFlow::CheckMsg(const Context& ctx) {
  if (msg->Kind != slice_data) {
    log::C(ctx).Infof("msg is not slice_data, recvChunkFlow will do nothing");
    Cancel(ctx);
    return;
  }
  const std::string& file = sf->dstFile;
  if (msg->ChunkData.empty()) {
    MarkError("slice_data", base::Errorf("{}, response slice_data is empty", file));
    return;
  }
  // An index whose chunk starts exactly at the end of the file passes
  // here; it then fails the length test, as it has no bytes.
  if (msg->ChunkIdx.size() != 1 || msg->ChunkIdx[0] < 0 ||
      msg->ChunkIdx[0] > sf->size / kChunkSize) {
    MarkError("slice_data",
              base::Errorf("{}, reponse slice_data contans invalid chunk index", file));
    return;
  }
  const int64_t idx = msg->ChunkIdx[0];
  // The router stamps the sender its connection vouches for: only the
  // holder asked for this file may fill it.
  if (msg->FromPeerId != sf->targetPeerId) {
    MarkError("slice_data", base::Errorf("{}, response slice_data from {}, not from the holder {}",
                                         file, msg->FromPeerId, sf->targetPeerId));
    return;
  }
  // A chunk of the wrong length would leave a hole or spill into the next
  // chunk (or past the end) while counting as received.
  const int64_t want = std::min(kChunkSize, sf->size - idx * kChunkSize);
  if (static_cast<int64_t>(msg->ChunkData.size()) != want) {
    MarkError("slice_data",
              base::Errorf("{}, response slice_data of chunk {} holds {} bytes, want {}", file, idx,
                           msg->ChunkData.size(), want));
    return;
  }
  // A chunk that has arrived already is never written again: the file's
  // hash covers it as it was first written.
  if (!sf->bitmap->Has(static_cast<uint32_t>(idx))) {
    log::C(ctx, {{"ChunkIdx", idx}}).Infof("recv chunk data again, dropped");
    Cancel(ctx);
    return;
  }
  chunkIdx = idx;
  log::C(ctx, {{"ChunkIdx", idx}, {"ChunkLen", msg->ChunkLen}}).Infof("recv chunk data");
}

void recvChunkFlow::WriteData2File(const Context&) {
  if (HasError()) return;
  const std::string& file = sf->dstFile;
  if (sf->tmpFile < 0) {
    MarkError("invalid tmp file",
              base::Errorf("{}, transfer tmp file must be opened first", file));
    return;
  }
  const std::string& data = msg->ChunkData;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(sf->tmpFile, data.data() + done, data.size() - done,
                         chunkIdx * kChunkSize + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      MarkError("write chunk data", base::Errorf("{}, {}", file, std::strerror(errno)));
      return;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < data.size()) {
    MarkError("write chunk data len", base::Errorf("{}, must write {} bytes, but write {} bytes",
                                                   file, data.size(), done));
  }
}

void recvChunkFlow::UpdateBitmap(const Context& ctx) {
  if (HasError()) return;
  {
    std::lock_guard lock(sf->bitmap->mu);
    sf->bitmap->bits.remove(static_cast<uint32_t>(chunkIdx));
  }
  if (auto err = sf->hash.Arrived(chunkIdx, msg->ChunkData, sf->tmpFile, *sf->bitmap, sf->size)) {
    // Not fatal: the check of the complete file reads what is not covered.
    log::C(ctx, {{"error", err}, {"ChunkIdx", chunkIdx}}).Warnf("hash chunk data failed");
  }
  auto& want = sc->wantChunks;
  auto it = std::lower_bound(want.begin(), want.end(), chunkIdx);
  if (it != want.end() && *it == chunkIdx) want.erase(it);
}

void recvChunkFlow::NotifyServeFile(const Context& ctx) {
  if (HasError()) return;
  for (const ServeWatcherPtr& serve : sf->transfer->serves.GetServes(sf->dstFile)) {
    if (!serve->NotifyChunk(chunkIdx, kNotifyServeWait)) {
      log::C(ctx, {{"dstFile", sf->dstFile}}).Warnf("recvChunkFlow notify serverFile timeout");
    }
  }
}

}  // namespace velmor::transfer
