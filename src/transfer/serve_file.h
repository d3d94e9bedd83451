// Serving a file to a local reader: the flow behind Transfer::ServeFile and
// the two streams it hands out.
//
// serveFileReader reads a complete file of the store. serveChunkReader
// streams a file that is still arriving: a serving loop on its own task
// reads the sync's temporary file chunk by chunk, waits for chunks the
// sync still misses (it is told of each written chunk through
// NotifyChunk), and hands the bytes to the reader through an in-memory
// hand-over that blocks until the reader has taken them. A Seek moves the
// loop: the next Read delivers the file from the new position as soon as
// the chunk covering it has arrived. A loop that starts waiting for a
// missing chunk names it to the sync (SyncFileStatus::WantFrom), which then
// asks for that chunk and those after it first.
//
// Thread-safety: a stream belongs to one consumer, but Close may come
// from any thread; NotifyChunk and Done may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"
#include "flow/flow.h"
#include "transfer/chunk_cache.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

// One ServeFile call: its inputs, its open file and, while it streams from
// a temporary file, its entry in downloadFiles.
class serveFileFlow : public flow::Flow,
                      public ServeWatcher,
                      public std::enable_shared_from_this<serveFileFlow> {
 public:
  TransferPtr transfer;
  std::string targetPeerId;
  std::string dstFile;
  int64_t size = 0;
  Config cfg;
  bool isCompleteFileExist = false;
  SyncFileStatusPtr syncFileStatus;
  FileStreamPtr content;
  base::Context ctx;  // the flow's context (logs of the clearing)

  // The steps of "Transfer.ServeFile".
  void ReadCompleteFile(const base::Context& ctx);
  void LaunchSyncFile(const base::Context& ctx);
  void OpenTransferTmpFile(const base::Context& ctx);
  void LoopServeChunks(const base::Context& ctx);
  void Result(const base::Context& ctx);

  bool NotifyChunk(int64_t idx, base::Duration wait) override;
  base::Signal& Done() override { return done_; }

  // The open file, or null once cleared.
  ReadOnlyFilePtr File() const;
  // Only the first call acts: unregisters, closes the file, fires Done.
  void Clear();

  // Chunk indices the sync has written: a wake-up for the serving loop,
  // which reads the missing-chunk map itself, so a notice that finds one
  // already waiting is dropped rather than holding up the sync.
  base::Chan<int64_t> RecvSyncChunk{1};

 private:
  // Opens the complete file and makes its reader the content.
  void openCompleteFile(const base::Context& ctx, const std::string& fullPath);
  // After the sync's verification: read the complete file it left.
  void readVerifiedFile(const base::Context& ctx);

  base::Signal done_;
  std::atomic<bool> cleared_{false};
  mutable std::mutex fileMu_;
  ReadOnlyFilePtr file_;  // guarded by fileMu_
};
using serveFileFlowPtr = std::shared_ptr<serveFileFlow>;

// A stream of a complete file of the store.
class serveFileReader : public FileStream {
 public:
  explicit serveFileReader(serveFileFlowPtr flow) : flow_(std::move(flow)) {}
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override;
  std::pair<int64_t, base::Error> Seek(int64_t offset, int whence) override;
  base::Error Close() override;

 private:
  const serveFileFlowPtr flow_;
  std::mutex mu_;
  int64_t pos_ = 0;  // guarded by mu_
};

// A stream of a file being synced, fed by its serving loop.
class serveChunkReader : public FileStream,
                         public std::enable_shared_from_this<serveChunkReader> {
 public:
  serveChunkReader(serveFileFlowPtr flow, base::Context ctx)
      : flow_(std::move(flow)), ctx_(std::move(ctx)) {}
  // Delivers the file's bytes from the current position as the serving
  // loop hands them over; at the file's size answers 0 with no error.
  std::pair<std::size_t, base::Error> Read(std::span<char> buf) override;
  // Moves the position (within the file's full size, even while chunks
  // are missing) and restarts the serving loop there.
  std::pair<int64_t, base::Error> Seek(int64_t offset, int whence) override;
  base::Error Close() override;

  // Starts the serving loop on a task of its own.
  void Start();

 private:
  enum class offerResult { taken, moved, closed };
  // The loop's side: offers `data` (the bytes at the position of
  // generation `gen`) and waits until the reader took them all, a Seek
  // moved the position, or the stream closed (or its context ended).
  // Answers the outcome and how many bytes the reader took.
  std::pair<offerResult, std::size_t> offer(uint64_t gen, std::string_view data);
  // The current generation and position.
  std::pair<uint64_t, int64_t> position();
  void closePipe();
  void loop();
  // Waits for the chunk `idx` the sync still misses; false when the loop
  // must stop.
  bool waitChunk(int64_t idx, uint64_t gen);
  // Waits until the sync has checked the file it wrote (good or bad), the
  // reader moved (a Seek) or the stream stopped.
  enum class checkResult { good, bad, moved, stopped };
  checkResult waitChecked(uint64_t gen);

  const serveFileFlowPtr flow_;
  const base::Context ctx_;
  base::Chan<int> seekPoke_{1};  // wakes the loop waiting for a chunk
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t pos_ = 0;            // guarded by mu_: the next byte Read delivers
  uint64_t gen_ = 0;           // guarded by mu_: bumped by each Seek that moves pos_
  std::string_view offered_;   // guarded by mu_: bytes at pos_ the loop offers
  bool closed_ = false;        // guarded by mu_
};

}  // namespace velmor::transfer
