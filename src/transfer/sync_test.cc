/*
 * Tests a Transfer's file sync against fake holder connections. Each test registers FakeHolder
 * connections, starts a sync through SyncFile or ServeFile, then checks three things: which chunk
 * indices were requested, what ended up in the store directory (the final file, the `.tf`
 * temporary file and the `.tf.info` bitmap of missing chunks), and which status signals fired. A
 * FakeHolder records every request written to it and answers it on a thread of its own through
 * handleMsgSliceData, or holds the answers while silent so a test can release them one at a time.
 * A manual clock drives every pass timeout, so waits end only when a test advances it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hex.h"
#include "base/node_clock.h"
#include "base/test_util.h"
#include "log/test_util.h"
#include "transfer/sync_file.h"
#include "transfer/transfer.h"

namespace velmor::transfer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::Eventually;

// The peer every Start syncs from; only fake holders with this id are put in the transfer's
// connection set.
constexpr char kHolder[] = "holder-peer";

// Lowercase hex SHA-1 of `data`; tests name files by it because verification compares a file's
// base name with its hash.
std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The `i / 32768` term shifts every 32768-byte block by one: byte 0 is 0 and byte 32768 is
  // (1015808 + 1) & 0xff = 1, since 31 * 32768 is a multiple of 256.
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + i / 32768) & 0xff);
  return s;
}

// Opens at the end to learn the size; a missing file reads as the empty string, and a short read
// is trimmed to what `gcount` reports.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Writes the bitmap in Roaring's portable format, the form the tests put into and read from
// `.tf.info` files.
std::string Serialize(const Roaring& bits) {
  std::string buf(bits.getSizeInBytes(true), '\0');
  bits.write(buf.data(), true);
  return buf;
}

// A direct connection to a holder of files: it records every chunk request
// written to it and, unless silent, answers each one on a thread of its own
// through the transfer's routing of chunk answers, as the dispatcher would.
// `reply` may alter a chunk or drop it (nullopt).
class FakeHolder : public Conn, public std::enable_shared_from_this<FakeHolder> {
 public:
  FakeHolder(Transfer* t, std::string peer, std::map<std::string, std::string> files)
      : t_(t), peer_(std::move(peer)), files_(std::move(files)) {
    // A counter shared by all instances gives each fake connection its own ConnId, which
    // `conns.Remove(peer, connId)` needs to tell connections apart.
    static std::atomic<int> next{0};
    id_ = "conn-" + std::to_string(next++);
  }

  // Runs on the answer threads, so a test replaces it before any request can arrive; the default
  // passes each chunk unchanged.
  std::function<std::optional<std::string>(int64_t idx, std::string chunk)> reply =
      [](int64_t, std::string chunk) { return std::optional(std::move(chunk)); };
  std::atomic<bool> silent{false};

  base::Error Close() override { return {}; }
  std::string ConnId() override { return id_; }
  void Listen(const base::Context&, Handler) override {}
  std::string LocalPeerId() override { return t_->PeerId(); }
  std::string RemotePeerId() override { return peer_; }
  // Nothing ever arrives by reading: answers reach the transfer through handleMsgSliceData
  // instead.
  std::pair<std::size_t, base::Error> Read(std::span<char>) override { return {0, ErrClosedConn}; }
  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    // Each written message ends in a newline, which is stripped before unmarshalling; `requests_`
    // and `answered_` grow together so index `i` means the same request in both.
    EXPECT_EQ(data.back(), '\n');
    auto [req, err] = UnmarshalMessage(data.substr(0, data.size() - 1));
    EXPECT_FALSE(err) << err.Text();
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    answered_.push_back(false);
    if (!silent) answerLocked(requests_.size() - 1);
    return {data.size(), {}};
  }

  // Answers request `i` (in the order written) unless it was answered.
  void AnswerRequest(std::size_t i) {
    std::lock_guard lock(mu_);
    // An index not yet written is ignored, not remembered for later.
    answerLocked(i);
  }
  // Answers every request written so far and, from now on, each at once.
  void Release() {
    std::lock_guard lock(mu_);
    // Clearing `silent` under `mu_` means a Write racing with this call is either answered here or
    // answered at once by itself, never missed.
    silent = false;
    for (std::size_t i = 0; i < requests_.size(); i++) answerLocked(i);
  }

  // Sends the answer a holder would send for chunk `idx` of `dst`.
  void SendChunk(const std::string& requestId, const std::string& dst, int64_t idx,
                 std::string chunk) {
    message ans;
    ans.RequestId = requestId;
    ans.FromPeerId = kHolder;  // what a liar would claim, whoever it is
    ans.Kind = slice_data;
    ans.DstFile = dst;
    ans.ChunkLen = static_cast<int64_t>(chunk.size());
    ans.ChunkIdx = {idx};
    ans.ChunkData = std::move(chunk);
    // The transfer moves from `ans`, so it is not used afterwards. Routing replaces FromPeerId
    // with this connection's RemotePeerId, so the claim set above counts for nothing.
    // `shared_from_this` needs the holder to be owned by a shared_ptr, as AddHolder makes it.
    t_->handleMsgSliceData(base::Context(), shared_from_this(), ans);
  }

  // Returns a copy taken under the lock, so callers can iterate while answer threads keep
  // appending.
  std::vector<message> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Every index asked for, in the order asked.
  std::vector<int64_t> Asked() const {
    std::vector<int64_t> all;
    // Flattens every request's ChunkIdx in write order; an index asked twice appears twice.
    for (const auto& r : Requests()) all.insert(all.end(), r.ChunkIdx.begin(), r.ChunkIdx.end());
    return all;
  }
  // Joins outside the lock: answers make the sync write new requests, and those Writes take `mu_`.
  // Threads started after the swap are not joined by this call.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& th : threads) th.join();
  }

 private:
  void Answer(const message& req) {
    // `at` throws for a file this holder lacks, so holders made without files are either kept
    // silent or never asked.
    const std::string& file = files_.at(req.DstFile);
    for (int64_t idx : req.ChunkIdx) {
      // Chunk `idx` covers bytes from idx * kChunkSize, up to kChunkSize of them; the file's last
      // chunk comes out shorter when the size is not a multiple.
      std::string chunk = file.substr(idx * kChunkSize, kChunkSize);
      // A `reply` that returns nullopt drops the chunk, so no answer is sent for it.
      if (auto out = reply(idx, std::move(chunk))) SendChunk(req.RequestId, req.DstFile, idx, *out);
    }
  }

  // The caller holds `mu_`. The `answered_` flag keeps each request to a single answer even when
  // AnswerRequest and Release both reach it. The thread keeps the holder alive and copies the
  // request, so later pushes to `requests_` cannot invalidate it.
  void answerLocked(std::size_t i) {
    if (i >= requests_.size() || answered_[i]) return;
    answered_[i] = true;
    threads_.emplace_back([self = shared_from_this(), req = requests_[i]] { self->Answer(req); });
  }

  Transfer* t_;
  const std::string peer_;
  const std::map<std::string, std::string> files_;
  std::string id_;
  // Mutable so that const Requests can lock it.
  mutable std::mutex mu_;
  std::vector<message> requests_;     // guarded by mu_
  std::vector<bool> answered_;        // guarded by mu_: per request
  std::vector<std::thread> threads_;  // guarded by mu_
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferDeps deps;
    deps.peerId = "me";
    deps.storePath = dir_.File("store");
    deps.clock = clock_;
    // Each test gets its own store under a temporary directory and a clock that moves only when
    // the test advances it.
    t_ = Transfer::NewTransfer(deps);
  }
  void TearDown() override {
    // Order matters: cancel every sync, wait until each reports Done, join the answer threads,
    // then close the transfer.
    for (auto& cancel : cancels_) cancel();
    for (auto& s : started_) EXPECT_TRUE(WaitDone(s));
    for (auto& h : holders_) h->Join();
    t_->Close();
  }

  std::shared_ptr<FakeHolder> AddHolder(std::map<std::string, std::string> files,
                                        std::string peer = kHolder) {
    auto h = std::make_shared<FakeHolder>(t_.get(), std::move(peer), std::move(files));
    // Holders with another peer id stay out of the connection set: they are never asked and can
    // only push answers through SendChunk.
    if (h->RemotePeerId() == kHolder) {
      EXPECT_TRUE(t_->conns.Add(h));
    }
    holders_.push_back(h);
    return h;
  }
  SyncFileStatusPtr Start(const std::string& dst, int64_t size, Config cfg = {}) {
    // Each sync gets its own cancel function; TearDown uses all of them and then waits for every
    // started sync.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancels_.push_back(cancel);
    auto s = t_->SyncFile(ctx, kHolder, dst, size, cfg);
    started_.push_back(s);
    return s;
  }
  void CancelAll() {
    for (auto& cancel : cancels_) cancel();
  }
  static bool WaitDone(const SyncFileStatusPtr& s) {
    // True once Done fires, false if it has not fired by the time Eventually gives up.
    return Eventually([&] { return s->Done.Fired(); });
  }
  std::string Store(const std::string& rel) const { return dir_.File("store/" + rel); }

  base::testing::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  TransferPtr t_;
  std::vector<std::shared_ptr<FakeHolder>> holders_;
  std::vector<base::CancelFunc> cancels_;
  std::vector<SyncFileStatusPtr> started_;
};

TEST_F(SyncTest, CompleteFileTakesItsFinalName) {
  // Sizes 0, 1, 32768 and 65537 cover an empty file, a single byte, a full block and one byte past
  // two blocks.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    const std::string source = Pattern(size);
    const std::string name = Sha1Hex(source);
    auto holder = AddHolder({{name, source}});
    auto s = Start(name, static_cast<int64_t>(size));
    ASSERT_TRUE(WaitDone(s));
    EXPECT_FALSE(s->GetError()) << s->GetError().Text();
    EXPECT_EQ(ReadAll(Store(name)), source);
    EXPECT_FALSE(fs::exists(Store(name + ".tf")));
    EXPECT_FALSE(fs::exists(Store(name + ".tf.info")));
    std::vector<int64_t> all;
    // Expected indices: each i with i * kChunkSize < size, so size 0 expects none and size 1
    // expects only {0}.
    for (int64_t i = 0; i * kChunkSize < static_cast<int64_t>(size); i++) all.push_back(i);
    EXPECT_EQ(holder->Asked(), all);
    EXPECT_EQ(t_->GetSync(name), nullptr);
    // Removing this holder's connection leaves the next iteration's sync only the new holder.
    t_->conns.Remove(kHolder, holder->ConnId());
  }
}

TEST_F(SyncTest, ResumeAsksOnlyForTheChunksTheInfoFileLists) {
  // Ten full chunks plus 5 bytes gives 11 chunks, the last of them 5 bytes long.
  const std::string source = Pattern(10 * kChunkSize + 5);
  const std::string name = Sha1Hex(source);
  std::string partial = source;
  for (int64_t idx : {5, 9}) partial.replace(idx * kChunkSize, kChunkSize, kChunkSize, '\0');
  dir_.Write("store/" + name + ".tf", partial);
  // bitmapOf takes the count first, so this info file lists {5, 9}: exactly the two chunks zeroed
  // above.
  dir_.Write("store/" + name + ".tf.info", Serialize(Roaring::bitmapOf(2, 5, 9)));
  auto holder = AddHolder({{name, source}});
  auto s = Start(name, static_cast<int64_t>(source.size()));
  ASSERT_TRUE(WaitDone(s));
  EXPECT_EQ(holder->Asked(), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(ReadAll(Store(name)), source);
  EXPECT_FALSE(fs::exists(Store(name + ".tf.info")));
}

TEST_F(SyncTest, DamagedInfoFileStartsAgain) {
  const std::string source = Pattern(3 * kChunkSize);
  const std::string name = Sha1Hex(source);
  dir_.Write("store/" + name + ".tf", std::string(source.size(), 'x'));
  // An info file that does not parse as a bitmap means every chunk is asked again and the
  // temporary file's 'x' bytes are overwritten.
  dir_.Write("store/" + name + ".tf.info", "not a bitmap");
  auto holder = AddHolder({{name, source}});
  auto s = Start(name, static_cast<int64_t>(source.size()));
  ASSERT_TRUE(WaitDone(s));
  EXPECT_EQ(holder->Asked(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(ReadAll(Store(name)), source);
}

// A holder that sends wrong bytes: with the SHA-1 check the file never takes
// its final name and keeps its files; without it the content is accepted.
TEST_F(SyncTest, WrongBytesFromTheHolder) {
  for (bool compare : {true, false}) {
    SCOPED_TRACE(compare);
    // The trailing "a" or "b" gives each iteration a different source and name, so no file left by
    // the first iteration gets in the way of the second.
    const std::string source = Pattern(3 * kChunkSize) + (compare ? "a" : "b");
    const std::string name = Sha1Hex(source);
    auto holder = AddHolder({{name, source}});
    holder->reply = [](int64_t idx, std::string chunk) {
      // Flips the lowest bit of byte 7 in chunk 1.
      if (idx == 1) chunk[7] ^= 1;
      return std::optional(std::move(chunk));
    };
    Config cfg;
    cfg.CompareSha1OnFinish = compare;
    auto s = Start(name, static_cast<int64_t>(source.size()), cfg);
    ASSERT_TRUE(WaitDone(s));
    EXPECT_FALSE(s->GetError()) << s->GetError().Text();
    // Every chunk arrived, so the missing bitmap is empty; a hash mismatch leaves the sync's error
    // unset and only keeps the files from being renamed.
    EXPECT_TRUE(s->Bitmap->bits.isEmpty());
    EXPECT_EQ(fs::exists(Store(name)), !compare);
    EXPECT_EQ(fs::exists(Store(name + ".tf")), compare);
    EXPECT_EQ(fs::exists(Store(name + ".tf.info")), compare);
    if (!compare) {
      EXPECT_NE(ReadAll(Store(name)), source);
    }
    t_->conns.Remove(kHolder, holder->ConnId());
  }
}

TEST_F(SyncTest, SilentHolderCostsPassesUntilCancelled) {
  const std::string name = Sha1Hex("silent");
  auto holder = AddHolder({});
  holder->silent = true;
  auto s = Start(name, 3 * kChunkSize);
  // The first pass asks at once.
  ASSERT_TRUE(Eventually([&] { return holder->Requests().size() == 1; }));
  // Each pass waits 3 s on the node's clock for an answer, then asks again.
  ASSERT_TRUE(Eventually([&] {
    // Advancing in small steps inside the poll lets the 3 s wait run out after a few polls,
    // whenever the pass started waiting.
    clock_->Advance(1s);
    return holder->Requests().size() >= 2;
  }));
  EXPECT_EQ(holder->Requests()[1].ChunkIdx, (std::vector<int64_t>{0, 1, 2}));
  // A new pass uses a new RequestId.
  EXPECT_NE(holder->Requests()[0].RequestId, holder->Requests()[1].RequestId);
  EXPECT_FALSE(s->Done.Fired());
  CancelAll();
  ASSERT_TRUE(WaitDone(s));
  // A cancelled sync still fires Synced and Verified before Done.
  EXPECT_TRUE(s->Synced.Fired() && s->Verified.Fired());
  EXPECT_EQ(t_->GetSync(name), nullptr);
  EXPECT_FALSE(fs::exists(Store(name)));
  ASSERT_TRUE(fs::exists(Store(name + ".tf")));
  std::string info = ReadAll(Store(name + ".tf.info"));
  // The info file left behind still lists all three chunks as missing (the first argument is the
  // count).
  EXPECT_TRUE(Roaring::readSafe(info.data(), info.size()) == Roaring::bitmapOf(3, 0, 1, 2));
}

// Without a connection to the holder a pass looks again every 5 s on the
// node's clock until one appears; cancelling ends the wait.
TEST_F(SyncTest, PassWaitsForAConnection) {
  log::testing::LogCapture logs;
  auto waiting = Start(Sha1Hex("cancelled"), kChunkSize);
  // The log line shows the pass is waiting for a connection; no holder exists yet.
  ASSERT_TRUE(Eventually([&] { return logs.Count("FindAvailableConn") > 0; }));
  cancels_.back()();
  ASSERT_TRUE(WaitDone(waiting));
  EXPECT_FALSE(waiting->GetError()) << waiting->GetError().Text();

  const std::string name = Sha1Hex("later");
  auto s = Start(name, kChunkSize);
  // Waits for the second sync's own log line before adding the holder.
  ASSERT_TRUE(Eventually([&] { return logs.Count("FindAvailableConn") > 1; }));
  auto holder = AddHolder({});
  holder->silent = true;
  ASSERT_TRUE(Eventually([&] {
    clock_->Advance(1s);
    return !holder->Requests().empty();
  }));
  // A file of one chunk asks only for index 0.
  EXPECT_EQ(holder->Requests()[0].ChunkIdx, std::vector<int64_t>{0});
}

TEST_F(SyncTest, SecondSyncOfTheSameFileIsRefused) {
  const std::string name = Sha1Hex("busy");
  auto holder = AddHolder({});
  holder->silent = true;
  auto first = Start(name, kChunkSize);
  ASSERT_TRUE(Eventually([&] { return !holder->Requests().empty(); }));
  auto second = Start(name, kChunkSize);
  ASSERT_TRUE(WaitDone(second));
  // The second sync ends at once with AlreadySyncing, while the first stays registered and
  // running, and its files stay in place.
  EXPECT_EQ(second->GetError().Text(), AlreadySyncing.Text());
  ASSERT_NE(t_->GetSync(name), nullptr);
  EXPECT_EQ(t_->GetSync(name)->Status(), first);
  EXPECT_FALSE(first->Done.Fired());
  EXPECT_TRUE(fs::exists(Store(name + ".tf")));
  EXPECT_TRUE(fs::exists(Store(name + ".tf.info")));
}

TEST_F(SyncTest, RefusedBeforeAnyFileIsMade) {
  struct Case {
    std::string dst;
    bool existing;
    std::string wantError;
  };
  for (const Case& c : {Case{"present", true, AlreadyExisted.Text()},
                        Case{"../escape", false, "invalid file path: ../escape"}}) {
    SCOPED_TRACE(c.dst);
    if (c.existing) dir_.Write("store/" + c.dst, "kept");
    auto s = Start(c.dst, 10);
    ASSERT_TRUE(WaitDone(s));
    EXPECT_EQ(s->GetError().Text(), c.wantError);
    // FilesPrepared fires even when the sync is refused.
    EXPECT_TRUE(s->FilesPrepared.Fired());
    EXPECT_FALSE(fs::exists(Store(c.dst + ".tf")));
    EXPECT_FALSE(fs::exists(dir_.File("escape")));
    if (c.existing) {
      EXPECT_EQ(ReadAll(Store(c.dst)), "kept");
    }
  }
}

TEST_F(SyncTest, TwoConnectionsShareAPassOf640Chunks) {
  const std::string name = Sha1Hex("big");
  auto a = AddHolder({});
  auto b = AddHolder({});
  a->silent = true;
  b->silent = true;
  auto s = Start(name, 1000 * kChunkSize);
  // A pass over 1000 missing chunks asks for 640 of them, 320 on each of the two connections.
  ASSERT_TRUE(Eventually([&] { return a->Requests().size() == 1 && b->Requests().size() == 1; }));
  std::vector<int64_t> asked = a->Asked();
  std::vector<int64_t> fromB = b->Asked();
  EXPECT_EQ(asked.size(), 320u);
  EXPECT_EQ(fromB.size(), 320u);
  asked.insert(asked.end(), fromB.begin(), fromB.end());
  std::sort(asked.begin(), asked.end());
  std::vector<int64_t> first640(640);
  std::iota(first640.begin(), first640.end(), 0);
  // Together the two connections cover indices 0 to 639, each exactly once.
  EXPECT_EQ(asked, first640);
}

// Answers that must not count as received: the chunk stays missing.
TEST_F(SyncTest, BadAnswersAreNotWritten) {
  log::testing::LogCapture logs;
  const std::string source = Pattern(2 * kChunkSize);
  const std::string name = Sha1Hex(source);
  auto holder = AddHolder({});
  holder->silent = true;
  auto intruder = AddHolder({}, "intruder-peer");
  auto s = Start(name, static_cast<int64_t>(source.size()));
  ASSERT_TRUE(Eventually([&] { return !holder->Requests().empty(); }));
  const std::string req = holder->Requests()[0].RequestId;
  struct Case {
    std::shared_ptr<FakeHolder> from;
    int64_t idx;
    std::string chunk;
    std::string wantLog;
  };
  const std::string chunk0 = source.substr(0, kChunkSize);
  // Four answers to refuse: one from a connection whose peer is not the holder, a chunk one byte
  // short, index 3 in a file of two chunks, and empty data.
  for (const Case& c : {Case{intruder, 0, chunk0, "not from the holder"},
                        Case{holder, 0, chunk0.substr(1), "want 32768"},
                        Case{holder, 3, "x", "invalid chunk index"},
                        Case{holder, 1, "", "response slice_data is empty"}}) {
    SCOPED_TRACE(c.wantLog);
    c.from->SendChunk(req, name, c.idx, c.chunk);
    EXPECT_TRUE(Eventually([&] { return logs.Count(c.wantLog) > 0; }));
    // Both chunks stay in the missing bitmap after every refused answer.
    EXPECT_TRUE(s->Bitmap->Has(0) && s->Bitmap->Has(1));
  }
}

// The half-open range [from, to).
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v(static_cast<std::size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Which missing chunks a pass asks for, given the chunk a reader waits for.
TEST(PickWantChunksTest, FromTheWantedChunkOnThenFromTheFirst) {
  Roaring missing;
  // Chunks 0 to 999 are missing except 995 and 996.
  missing.addRange(0, 1000);
  missing.remove(995);
  missing.remove(996);
  std::vector<int64_t> pastGap = Range(990, 995);
  pastGap.insert(pastGap.end(), {997, 998, 999});
  struct Case {
    std::string name;
    int64_t wantFrom;
    std::size_t limit;
    std::vector<int64_t> want;
  };
  for (const Case& c : {
           // From 990 only eight chunks are missing (990 to 994 and 997 to 999), so the pass asks
           // for those eight and does not wrap around to the front, even under a limit of 320.
           // Starting from 1000, or from any index past the last chunk, nothing is missing, so
           // picking restarts at chunk 0.
           Case{"no reader", -1, 320, Range(0, 320)},
           Case{"reader at the start", 0, 5, Range(0, 5)},
           Case{"middle, bounded by the pass", 500, 320, Range(500, 820)},
           Case{"near the end: only what is missing from there", 990, 320, pastGap},
           Case{"on an arrived chunk: the next missing one", 995, 3, {997, 998, 999}},
           Case{"nothing missing from there on: from the first", 1000, 4, Range(0, 4)},
           Case{"past any chunk index", int64_t{1} << 40, 2, Range(0, 2)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickWantChunks(missing, c.wantFrom, c.limit), c.want);
  }
  // With nothing missing, nothing is picked.
  EXPECT_TRUE(pickWantChunks(Roaring(), 7, 320).empty());
}

// A reader that seeks far ahead while the file arrives gets its bytes
// before the chunks in between: the next request asks for the chunks from
// its position on, the passes after it go back to the first missing chunk,
// and the file still completes and verifies with every chunk asked once.
TEST_F(SyncTest, SeekFarAheadIsFetchedFirst) {
  constexpr int64_t kChunks = 1000;
  // 1000 chunks, the last one 100 bytes short.
  const std::string source = Pattern(kChunks * kChunkSize - 100);  // the last chunk short
  const int64_t size = static_cast<int64_t>(source.size());
  const std::string name = Sha1Hex(source);
  auto holder = AddHolder({{name, source}});
  holder->silent = true;  // answers what the test lets it, only what was asked
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancels_.push_back(cancel);
  auto [stream, err] = t_->ServeFile(ctx, kHolder, name, size, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(t_->GetSync(name), nullptr);
  auto s = t_->GetSync(name)->Status();
  started_.push_back(s);
  ASSERT_TRUE(Eventually([&] { return holder->Requests().size() == 1; }));
  // Before any seek, the first pass asks for the lowest 320 chunks.
  EXPECT_EQ(holder->Requests()[0].ChunkIdx, Range(0, 320));

  // Byte 123 of chunk 990.
  const int64_t pos = 990 * kChunkSize + 123;
  ASSERT_EQ(stream->Seek(pos, SEEK_SET).first, pos);
  auto reading = std::async(std::launch::async, [&] {
    std::string out;
    char buf[6000];
    // Reads until the end of the file, or stops at an error or a zero-length read.
    while (static_cast<int64_t>(out.size()) < size - pos) {
      auto [n, rerr] = stream->Read(buf);
      if (rerr || n == 0) break;
      out.append(buf, n);
    }
    return out;
  });
  // Declared after `reading`, so it is destroyed first: the stream closes before the future's
  // destructor waits for the reader.
  struct CloseAtExit {  // releases the reader when an assertion ends the test
    FileStreamPtr s;
    ~CloseAtExit() { s->Close(); }
  } closeAtExit{stream};
  // The seek registers chunk 990 as the chunk a reader waits for.
  ASSERT_TRUE(Eventually([&] { return s->WantedFrom() == 990; }));

  // The pass under way finishes first; the next one asks for the tail.
  holder->AnswerRequest(0);
  // Once the first pass finishes, the next one asks for chunks 990 to 999.
  ASSERT_TRUE(Eventually([&] { return holder->Requests().size() == 2; }));
  ASSERT_EQ(holder->Requests()[1].ChunkIdx, Range(990, kChunks));
  holder->AnswerRequest(1);
  EXPECT_EQ(reading.get(), source.substr(static_cast<std::size_t>(pos)));
  // Has means still missing: chunk 500 was never asked for yet.
  EXPECT_TRUE(s->Bitmap->Has(500));  // the middle has not arrived
  EXPECT_FALSE(s->Synced.Fired());

  ASSERT_TRUE(Eventually([&] { return holder->Requests().size() == 3; }));
  // The pass after the reader's goes back to the first missing chunk, 320.
  EXPECT_EQ(holder->Requests()[2].ChunkIdx, Range(320, 640));
  holder->Release();
  ASSERT_TRUE(WaitDone(s));
  EXPECT_FALSE(s->GetError()) << s->GetError().Text();
  EXPECT_EQ(ReadAll(Store(name)), source);
  EXPECT_FALSE(fs::exists(Store(name + ".tf.info")));
  std::vector<int64_t> asked = holder->Asked();
  std::sort(asked.begin(), asked.end());
  // After sorting, every chunk index appears exactly once.
  EXPECT_EQ(asked, Range(0, kChunks));
}

TEST_F(SyncTest, AnswerForAFileNotBeingSyncedIsDropped) {
  log::testing::LogCapture logs;
  auto holder = AddHolder({});
  holder->SendChunk("r1", "nosuch", 0, "x");
  // The failed lookup is logged exactly once, by the routing flow's ReportError step.
  EXPECT_EQ(logs.Count("can't get file chan for dstFile:nosuch"), 1);
}

}  // namespace
}  // namespace velmor::transfer
