// Transfer: a node's file transfer. It finds which node holds a file
// (FindFile), copies files from their holders in chunks of 32768 bytes
// into the store folder (SyncFile), streams a file to a local reader while
// it arrives (ServeFile), and answers other nodes' chunk requests. Chunks
// travel as messages (message.h) over direct connections (punched, see
// p2p) or relayed ones (publications on "Transfer_ConnPubsub").
//
// One Transfer per node, made by NewTransfer at the network bring-up; the
// hole-punching layer's handler is AddP2PConn.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "base/context.h"
#include "base/error.h"
#include "base/node_clock.h"
#include "base/signal.h"
#include "io/runtime.h"
#include "p2p/conn.h"
#include "transfer/message.h"
#include "transfer/peer_conns.h"
#include "transfer/paths.h"

namespace velmor::pubsub {
class Pubsub;
}

namespace velmor::transfer {

// What a caller asks of a sync (see ConnMode).
struct Config {
  uint8_t ConnMode = OnlyP2P;
  int P2PDialRetry = 3;
  bool CompareSha1OnFinish = true;
  bool Rename2Sha1 = true;
};

// The chunks a sync still misses, shared with the serve loops that read
// it while the sync updates it.
struct MissingChunks {
  mutable std::mutex mu;
  Roaring bits;  // guarded by mu
  bool Has(uint32_t idx) const {
    std::lock_guard lock(mu);
    return bits.contains(idx);
  }
};
using MissingChunksPtr = std::shared_ptr<MissingChunks>;

// A sync's progress: each signal fires once, in this order; Error is set
// just before each signal to the sync's first error at that moment, so a
// waiter reads it after its signal.
struct SyncFileStatus {
  base::Signal Inited, FilesPrepared, Syncing, Synced, Verifying, Verified, Done;
  MissingChunksPtr Bitmap;
  base::Error GetError() const {
    std::lock_guard lock(mu);
    return error;
  }
  void SetError(base::Error err) {
    std::lock_guard lock(mu);
    error = std::move(err);
  }
  // A reader of the file waits for chunk `idx`: the sync's next request
  // asks first for the missing chunks from there on. The latest call wins.
  void WantFrom(int64_t idx) { wantFrom.store(idx, std::memory_order_relaxed); }
  // The chunk last named by WantFrom, or -1 when none was.
  int64_t WantedFrom() const { return wantFrom.load(std::memory_order_relaxed); }

  // Fires once the sync knows whether the file it wrote is good: complete
  // and, when the caller asked for the check, with the SHA-1 its name
  // says. It fires before the sync waits for the file's readers to finish
  // (a reader may wait for it), and also when the sync ends without a
  // complete file (then ContentGood is false).
  base::Signal Checked;
  bool ContentGood() const { return contentGood.load(); }
  void SetChecked(bool good) {
    contentGood.store(good);
    Checked.Fire();
  }

 private:
  mutable std::mutex mu;
  base::Error error;  // guarded by mu
  std::atomic<int64_t> wantFrom{-1};
  std::atomic<bool> contentGood{false};
};
using SyncFileStatusPtr = std::shared_ptr<SyncFileStatus>;

// What the rest of the transfer sees of a running sync (its entry in
// wantFiles).
class RunningSync {
 public:
  virtual ~RunningSync() = default;
  virtual SyncFileStatusPtr Status() const = 0;
  // Hands a chunk answer to the sync's task; false when it was not taken
  // within `wait` or `ctx` ended first (the answer is dropped).
  virtual bool HandChunk(const base::Context& ctx, std::shared_ptr<message> msg,
                         base::Duration wait) = 0;
};
using RunningSyncPtr = std::shared_ptr<RunningSync>;

// What a sync sees of a serve flow streaming its file from the temporary
// file (its entry in downloadFiles).
class ServeWatcher {
 public:
  virtual ~ServeWatcher() = default;
  // Tells the serve loop that chunk `idx` has been written; false when it
  // did not take it within `wait`.
  virtual bool NotifyChunk(int64_t idx, base::Duration wait) = 0;
  // Fires when the serve flow is cleared (its file closed).
  virtual base::Signal& Done() = 0;
};
using ServeWatcherPtr = std::shared_ptr<ServeWatcher>;

// The serve flows streaming each file from its temporary file.
class downloadFiles {
 public:
  void Add(const std::string& dstFile, ServeWatcherPtr serve);
  // Removes it; a file left with no serve flow is removed.
  void Remove(const std::string& dstFile, const ServeWatcher* serve);
  // A copy of the file's list (empty when none).
  std::vector<ServeWatcherPtr> GetServes(const std::string& dstFile) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<ServeWatcherPtr>> files_;  // guarded by mu_
};

// Where FindFile found a file.
enum FilePlace : uint8_t { NotFound = 0, Local = 1, LocalArea = 2, Net = 3 };
// "Local", "LocalArea", "Net", or "Unknown".
std::string_view FilePlaceName(uint8_t place);

struct FoundFile {
  uint8_t place = NotFound;
  std::string peerId;
  int64_t size = 0;
  base::Error err;
};

// A readable, seekable, closable stream of a file (ServeFile's result).
class FileStream {
 public:
  virtual ~FileStream() = default;
  // Reads up to buf.size() bytes; 0 with no error only at the end of a
  // complete file.
  virtual std::pair<std::size_t, base::Error> Read(std::span<char> buf) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; answers the new position.
  virtual std::pair<int64_t, base::Error> Seek(int64_t offset, int whence) = 0;
  virtual base::Error Close() = 0;
};
using FileStreamPtr = std::shared_ptr<FileStream>;

// Opens a direct connection to a peer (p2p::Peer::DialRetry).
using DialFunc = std::function<std::pair<p2p::ConnPtr, base::Error>(
    const base::Context& ctx, const std::string& target, int retry)>;

struct TransferDeps {
  std::string peerId;
  std::string storePath;                 // the upload store folder
  std::shared_ptr<pubsub::Pubsub> ps;    // the overlay node
  io::RuntimePtr runtime;
  base::ClockPtr clock = base::RealClock();
  DialFunc dial;                         // null: no direct connections are dialled
};

class Transfer;
using TransferPtr = std::shared_ptr<Transfer>;

class pubsubRouter;
class findFileHub;
class ChunkCaches;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Builds the registries and caches, creates the store folder, and sets
  // up the find-file topics and the relay router on the overlay node.
  static TransferPtr NewTransfer(TransferDeps deps);
  ~Transfer();
  // Unsubscribes the topics, closes every connection and stops the caches.
  void Close();

  const std::string& PeerId() const { return deps_.peerId; }
  const std::string& StorePath() const { return deps_.storePath; }
  const TransferDeps& Deps() const { return deps_; }
  Config DefaultConfig() const { return config_; }

  // The hole-punching layer's handler: files and listens to a connection
  // another node punched to this one (flow "AddP2PConn").
  void AddP2PConn(const std::string& remotePeerId, p2p::ConnPtr conn);
  // Dials a direct connection to `remotePeerId` and files it (flow
  // "TryBuildP2PConn"); a negative `retry` means Config.P2PDialRetry.
  void tryBuildP2PConn(const base::Context& ctx, const std::string& remotePeerId, int retry);
  // The relayed connection to `remotePeerId` (made on first use).
  ConnPtr NewConnPubsub(const std::string& remotePeerId);
  // The dispatcher of every received message (chunk requests and answers).
  void handleConnMsg(const base::Context& ctx, const ConnPtr& conn, message& msg);

  // Which node holds `dstFile` and its size: this one, a local-area peer
  // or a node reached through the seeds (flow "Transfer.FindFile").
  FoundFile FindFile(const base::Context& ctx, const std::string& dstFile);
  // A stream of `dstFile` of `size` bytes, read from the store when it is
  // complete there, else from the sync from `targetPeerId` while it
  // arrives (flow "Transfer.ServeFile").
  std::pair<FileStreamPtr, base::Error> ServeFile(const base::Context& ctx,
                                                  const std::string& targetPeerId,
                                                  const std::string& dstFile, int64_t size,
                                                  std::optional<Config> cfg);
  // Starts copying `dstFile` from `targetPeerId` in the background and
  // returns its status at once (flow "Transfer.SyncFile").
  SyncFileStatusPtr SyncFile(const base::Context& ctx, const std::string& targetPeerId,
                             const std::string& dstFile, int64_t size, std::optional<Config> cfg);

  // Parts shared by the flows of the module.
  PeerConns conns;
  downloadFiles serves;
  // wantFiles: the running sync of each file.
  RunningSyncPtr GetSync(const std::string& dstFile) const;
  // Registers `sync` unless one runs for the file; answers whether it did.
  bool AddSync(const std::string& dstFile, RunningSyncPtr sync);
  // Removes the file's entry when it is `sync`.
  void RemoveSync(const std::string& dstFile, const RunningSync* sync);

  // The chunk-answer flow ("handle msg_slice") for one index of a request;
  // `resolved`, when given, is ResolveDstFile of the request's DstFile.
  void handleMsgSlice(const base::Context& ctx, const ConnPtr& conn, const message& msg,
                      int64_t idx, const ResolvedDst* resolved = nullptr);
  // The routing flow ("handle msg_slice_data") of one chunk answer; takes
  // the answer's contents.
  void handleMsgSliceData(const base::Context& ctx, const ConnPtr& conn, message& msg);

 private:
  explicit Transfer(TransferDeps deps);

  const TransferDeps deps_;
  Config config_;
  mutable std::shared_mutex syncsMu_;
  std::map<std::string, RunningSyncPtr> wantFiles_;  // guarded by syncsMu_
  std::shared_ptr<pubsubRouter> router_;
  std::shared_ptr<findFileHub> hub_;
  std::shared_ptr<ChunkCaches> caches_;
};

}  // namespace velmor::transfer
