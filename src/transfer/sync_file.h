// syncFileFlow: one file being copied from the node that holds it into the
// store folder (flow "Transfer.SyncFile", started by Transfer::SyncFile).
//
// The chunks go into a temporary file "<name>.tf" that has the file's full
// size from the start; the chunks still missing are kept in "<name>.tf.info"
// (a portable Roaring bitmap), rewritten after every pass, so an
// interrupted sync resumes where it stopped. Passes ("sync chunk") ask the
// holder for at most 320 chunks per connection and take the answers handed
// over by the routing flow ("handle msg_slice_data") through fileCh. A pass
// asks for the missing chunks in ascending order from the chunk a reader of
// the file last waited for (SyncFileStatus::WantFrom), and from the first
// missing chunk when none is missing from there on. When no chunk is
// missing the sub-flow "SyncFileVeriry" checks the SHA-1 against the name
// and gives the file its final name.
//
// Thread-safety: the flow's steps, its passes and the writing of received
// chunks all run on the sync's one task; HandChunk and Status may be called
// from any task; the bitmap is guarded by MissingChunks::mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "flow/flow.h"
#include "transfer/prefix_hash.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

// The answers wanted and got in one pass.
struct syncChunkFlow;

class syncFileFlow : public flow::Flow,
                     public RunningSync,
                     public std::enable_shared_from_this<syncFileFlow> {
 public:
  SyncFileStatusPtr Status() const override { return status; }
  bool HandChunk(const base::Context& ctx, std::shared_ptr<message> msg,
                 base::Duration wait) override;

  TransferPtr transfer;
  std::string targetPeerId;  // the holder
  std::string dstFile;
  int64_t size = 0;
  Config cfg;
  SyncFileStatusPtr status;
  MissingChunksPtr bitmap;
  // Answers waiting for the sync's task, at most kFileChBuffer: a burst of
  // answers does not need the task to meet each sender; an answer that
  // finds the buffer full waits (bounded) for the pass to take one.
  std::shared_ptr<base::Chan<std::shared_ptr<message>>> fileCh;
  static constexpr std::size_t kFileChBuffer = 64;
  // The caller's context: direct connections the sync dials live under it,
  // so other syncs may use them after this one ends.
  base::Context callerCtx;
  // Cancelled with the caller's context; every wait of the sync ends with it.
  base::Context syncCtx;
  base::CancelFunc cancelSync;
  std::string fullPath, tmpPath, infoPath;
  int tmpFile = -1;   // open while the sync runs, else -1
  int infoFile = -1;  // open while the sync runs, else -1
  std::atomic<bool> dialing{false};
  // The SHA-1 of the file so far, grown as chunks arrive (used by the
  // sync's task only).
  PrefixHash hash;

  // The steps, in order.
  void InitSync(const base::Context& ctx);  // step "Init"
  void IsAlreadySyncing(const base::Context& ctx);
  void TryBuildP2PConn(const base::Context& ctx);
  void IsFileExisted(const base::Context& ctx);
  void OpenLastTransFile(const base::Context& ctx);
  void MakeSureTransFile(const base::Context& ctx);
  void CalcChunks(const base::Context& ctx);
  void LoopSyncChunks(const base::Context& ctx);
  void VerifyFile(const base::Context& ctx);  // sync_verify.cc
  void FinishClear(const base::Context& ctx);
  void ReportError(const base::Context& ctx);

  // Runs the whole flow; every signal has fired when it returns.
  void Run(const base::Context& ctx);

  // One pass (sync_pass.cc).
  void syncChunks(const base::Context& ctx);
  // Writes one received answer into the temporary file (sync_pass.cc).
  void recvChunkData(const base::Context& ctx, syncChunkFlow& sc, const message& msg);

  // Dials a direct connection to the holder in the background, unless a
  // dial of this sync is still running.
  void StartDial();

  bool BitmapEmpty() const;
  uint64_t MissingCount() const;
  // Replaces the info file's content with the bitmap; on failure answers
  // the failing stage's name with the error.
  std::pair<std::string, base::Error> SaveBitmap();
  // Sets the status's error to the flow's first one, then fires `s`.
  void FireStatus(base::Signal& s);
};

// Closes `fd` unless it is -1, then sets it to -1; answers the close error.
base::Error CloseFd(int& fd);

// The chunks a pass asks for: up to `limit` indices of `missing` in
// ascending order, from `wantFrom` on; from the first missing chunk when
// `wantFrom` is negative or none is missing from there on.
std::vector<int64_t> pickWantChunks(const Roaring& missing, int64_t wantFrom, std::size_t limit);

}  // namespace velmor::transfer
