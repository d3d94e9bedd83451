#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/node_clock.h"
#include "base/test_util.h"
#include "log/log.h"
#include "transfer/chunk_cache.h"
#include "transfer/message.h"
#include "transfer/transfer.h"

namespace velmor::transfer {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

base::Context Ctx() { return log::NewContext(base::Context::Background()); }

// Deterministic content that differs from chunk to chunk.
std::string Content(std::size_t n, char salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + salt) & 0xff);
  return s;
}

// A connection that records what is written to it.
class RecordingConn : public Conn {
 public:
  base::Error Close() override { return base::Error(); }
  std::string ConnId() override { return "c1"; }
  void Listen(const base::Context&, Handler) override {}
  std::string LocalPeerId() override { return "me"; }
  std::string RemotePeerId() override { return "asker"; }
  std::pair<std::size_t, base::Error> Read(std::span<char>) override {
    return {0, base::Error("not readable")};
  }
  std::pair<std::size_t, base::Error> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    writes.emplace_back(data);
    return {data.size(), base::Error()};
  }
  // Every write decoded as one framed message.
  std::vector<message> Messages() {
    std::lock_guard lock(mu);
    std::vector<message> out;
    for (const auto& w : writes) {
      EXPECT_TRUE(w.ends_with("\n"));
      auto [msg, err] = UnmarshalMessage(std::string_view(w).substr(0, w.size() - 1));
      EXPECT_FALSE(err) << err.Text();
      out.push_back(msg);
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::string> writes;  // guarded by mu
};

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferDeps deps;
    deps.peerId = "me";
    deps.storePath = store_.File("store");
    deps.clock = clock_;
    t_ = Transfer::NewTransfer(deps);
  }
  void TearDown() override { t_->Close(); }

  // Whether something besides the caches' sweeper (always waiting on the
  // clock) waits on it: a serve loop or ServeFile.
  bool OthersWaiting() const { return clock_->Waiting() >= 2; }

  std::string WriteStore(const std::string& rel, const std::string& data) {
    return store_.Write("store/" + rel, data);
  }

  base::testing::TempDir store_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  TransferPtr t_;
};

// ---- chunk answers ----

class ChunkAnswerTest : public TransferFixture {
 protected:
  message Request(const std::string& dst, std::vector<int64_t> idx, int64_t len = kChunkSize) {
    return message{"req-1", "asker", slice, dst, len, std::move(idx), ""};
  }
  // Runs the chunk-answer flow for every index, as the dispatcher does.
  std::vector<message> Ask(const message& req) {
    auto conn = std::make_shared<RecordingConn>();
    for (int64_t i : req.ChunkIdx) t_->handleMsgSlice(Ctx(), conn, req, i);
    return conn->Messages();
  }
};

TEST_F(ChunkAnswerTest, AnswersEachIndexInOrderWithExactBytes) {
  const std::string data = Content(3 * kChunkSize + 100);
  WriteStore("abcdef", data);
  auto answers = Ask(Request("abcdef", {0, 1, 2, 3, 4}));
  ASSERT_EQ(answers.size(), 5u);
  for (int64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& a = answers[i];
    std::string want = i < 4 ? data.substr(i * kChunkSize, kChunkSize) : "";
    EXPECT_EQ(a.RequestId, "req-1");
    EXPECT_EQ(a.FromPeerId, "me");
    EXPECT_EQ(a.Kind, slice_data);
    EXPECT_EQ(a.DstFile, "abcdef");
    EXPECT_EQ(a.ChunkIdx, std::vector<int64_t>{i});
    EXPECT_EQ(a.ChunkLen, static_cast<int64_t>(want.size()));
    EXPECT_EQ(a.ChunkData, want);  // last chunk short, beyond the end empty
  }
}

TEST_F(ChunkAnswerTest, CachesChunksForThirtySecondsWithoutShortRequestsPoisoningThem) {
  const std::string oldData = Content(2 * kChunkSize, 1);
  const std::string path = WriteStore("f1", oldData);
  // A short request first: later full requests must still get whole chunks.
  EXPECT_EQ(Ask(Request("f1", {0}, 10))[0].ChunkData, oldData.substr(0, 10));
  EXPECT_EQ(Ask(Request("f1", {0}))[0].ChunkData, oldData.substr(0, kChunkSize));

  // Overwrite in place: a cached chunk is answered from memory.
  const std::string newData = Content(2 * kChunkSize, 2);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(newData.data(), static_cast<std::streamsize>(newData.size()));
  }
  EXPECT_EQ(Ask(Request("f1", {0}))[0].ChunkData, oldData.substr(0, kChunkSize));
  clock_->Advance(31s);
  EXPECT_EQ(Ask(Request("f1", {0}))[0].ChunkData, newData.substr(0, kChunkSize));
}

TEST_F(ChunkAnswerTest, RefusedRequestsGetNoAnswer) {
  WriteStore("good", Content(100));
  WriteStore("part.tf", Content(100));
  WriteStore("part.tf.info", Content(10));
  store_.Write("outside", Content(100));
  std::filesystem::create_directories(store_.File("store/dir"));
  struct Case {
    std::string name;
    message req;
  } cases[] = {
      {"climbs out", Request("../outside", {0})},
      {"absolute", Request(store_.File("outside"), {0})},
      {"temporary file", Request("part.tf", {0})},
      {"info file", Request("part.tf.info", {0})},
      {"missing file", Request("nothere", {0})},
      {"folder", Request("dir", {0})},
      {"length 0", Request("good", {0}, 0)},
      {"length 40000", Request("good", {0}, 40000)},
      {"negative length", Request("good", {0}, -1)},
      {"negative index", Request("good", {-1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Ask(c.req).empty());
  }
  // A huge index is past the end: answered, without data.
  auto answers = Ask(Request("good", {INT64_MAX}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ChunkData.empty());
}

// ---- the caches' bounds ----

TEST(ChunkCachesTest, BoundsAndExpiryCloseWhatLeaves) {
  base::testing::TempDir dir;
  auto clock = std::make_shared<base::ManualClock>();
  ChunkCacheLimits limits;
  limits.maxFiles = 2;
  limits.maxChunkBytes = 10;
  ChunkCaches caches(clock, limits);
  auto open = [&](const std::string& name) {
    auto [f, err] = ReadOnlyFile::Open(dir.Write(name, "0123456789"));
    EXPECT_FALSE(err);
    return caches.PutFile(name, f);
  };
  auto readable = [](const ReadOnlyFilePtr& f) {
    char c;
    return !f->ReadAt({&c, 1}, 0).second;
  };
  auto a = open("a");
  auto b = open("b");
  auto c = open("c");  // over the bound: "a", stored first, leaves and is closed
  EXPECT_FALSE(readable(a));
  EXPECT_EQ(caches.GetFile("a"), nullptr);
  EXPECT_EQ(caches.GetFile("b"), b);
  EXPECT_TRUE(readable(b));

  auto chunk = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  caches.PutChunk("k1", chunk(4));
  caches.PutChunk("k2", chunk(4));
  caches.PutChunk("k3", chunk(4));  // 12 bytes > 10: "k1" leaves
  caches.PutChunk("big", chunk(11));  // never kept
  EXPECT_EQ(caches.GetChunk("k1"), nullptr);
  EXPECT_NE(caches.GetChunk("k2"), nullptr);
  EXPECT_NE(caches.GetChunk("k3"), nullptr);
  EXPECT_EQ(caches.GetChunk("big"), nullptr);

  ASSERT_TRUE(Eventually([&] { return clock->Waiting() > 0; }));  // the sweeper
  clock->Advance(61s);  // past both lifetimes; the sweep closes the files
  EXPECT_EQ(caches.GetChunk("k2"), nullptr);
  EXPECT_TRUE(Eventually([&] { return !readable(b) && !readable(c); }));
  caches.Stop();
}

// ---- ServeFile ----

std::string ReadAll(FileStream& s, std::size_t n) {
  std::string out;
  char buf[5000];
  while (out.size() < n) {
    auto [got, err] = s.Read({buf, std::min(sizeof buf, n - out.size())});
    if (err || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

TEST_F(TransferFixture, ServesACompleteFileWithoutSyncing) {
  const std::string data = Content(kChunkSize + 7);
  WriteStore("whole", data);
  auto [stream, err] = t_->ServeFile(Ctx(), "holder", "whole", 0, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t_->GetSync("whole"), nullptr);
  EXPECT_EQ(stream->Seek(0, SEEK_END).first, static_cast<int64_t>(data.size()));
  EXPECT_EQ(stream->Seek(5, SEEK_SET).first, 5);
  EXPECT_EQ(ReadAll(*stream, data.size()), data.substr(5));
  char c;
  EXPECT_EQ(stream->Read({&c, 1}), std::make_pair(std::size_t{0}, base::Error()));
  EXPECT_FALSE(stream->Close());
  EXPECT_TRUE(stream->Read({&c, 1}).second);
}

// A running sync the test drives: its status, and the chunks it "writes".
class FakeSync : public RunningSync {
 public:
  SyncFileStatusPtr status = std::make_shared<SyncFileStatus>();
  SyncFileStatusPtr Status() const override { return status; }
  bool HandChunk(const base::Context&, std::shared_ptr<message>, base::Duration) override {
    return false;
  }
};

class ServeFromSyncTest : public TransferFixture {
 protected:
  static constexpr int64_t kSize = 3 * kChunkSize + 5;  // 4 chunks, the last 5 bytes

  void SetUp() override {
    TransferFixture::SetUp();
    data_ = Content(kSize, 9);
    sync_->status->Bitmap = std::make_shared<MissingChunks>();
    for (uint32_t i = 0; i < 4; ++i) sync_->status->Bitmap->bits.add(i);
    sync_->status->Inited.Fire();
    sync_->status->FilesPrepared.Fire();
    sync_->status->Syncing.Fire();
    ASSERT_TRUE(t_->AddSync(kDst, sync_));
    // The temporary file has the full size from its creation.
    WriteStore(std::string(kDst) + ".tf", std::string(kSize, '\0'));
  }

  // Writes chunk i into the temporary file and marks it arrived, as the
  // sync does, without telling the serve loops.
  void Arrive(int64_t i) {
    std::fstream f(store_.File("store/" + std::string(kDst) + ".tf"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(i * kChunkSize);
    auto part = data_.substr(i * kChunkSize, kChunkSize);
    f.write(part.data(), static_cast<std::streamsize>(part.size()));
    f.close();
    bool complete;
    {
      std::lock_guard lock(sync_->status->Bitmap->mu);
      sync_->status->Bitmap->bits.remove(static_cast<uint32_t>(i));
      complete = sync_->status->Bitmap->bits.isEmpty();
    }
    // The sync checks a complete file at once unless the test does it.
    if (complete && autoCheck_) sync_->status->SetChecked(true);
  }
  // Arrive, then notify every registered serve flow. A loop that found
  // the chunk in the map first takes it later or, once finished, not at all.
  void ArriveAndNotify(int64_t i) {
    Arrive(i);
    for (const auto& s : t_->serves.GetServes(kDst)) s->NotifyChunk(i, 20s);
  }

  FileStreamPtr Serve() {
    auto [stream, err] = t_->ServeFile(Ctx(), "holder", kDst, kSize, std::nullopt);
    EXPECT_FALSE(err) << err.Text();
    return stream;
  }

  // Reads `n` bytes on a task of its own, counting what has arrived.
  std::future<std::string> ReadAsync(FileStreamPtr s, std::size_t n,
                                     std::shared_ptr<std::atomic<std::size_t>> got) {
    return std::async(std::launch::async, [s, n, got] {
      std::string out;
      char buf[4096];
      while (out.size() < n) {
        auto [k, err] = s->Read({buf, std::min(sizeof buf, n - out.size())});
        if (err || k == 0) break;
        out.append(buf, k);
        *got += k;
      }
      return out;
    });
  }

  static constexpr const char* kDst = "syncing";
  std::string data_;
  bool autoCheck_ = true;
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
};

TEST_F(ServeFromSyncTest, DeliversNothingUntilAChunkArrivesThenInOrder) {
  auto stream = Serve();
  ASSERT_TRUE(stream);
  ASSERT_EQ(t_->serves.GetServes(kDst).size(), 1u);
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto reading = ReadAsync(stream, kSize, got);
  // Chunk 1 is there but chunk 0 is not: the loop waits, nothing is read.
  Arrive(1);
  ASSERT_TRUE(Eventually([&] { return OthersWaiting(); }));
  EXPECT_EQ(*got, 0u);

  ArriveAndNotify(0);
  ASSERT_TRUE(Eventually([&] { return *got == 2 * kChunkSize; }));  // chunks 0 and 1
  ArriveAndNotify(3);
  ArriveAndNotify(2);
  EXPECT_EQ(reading.get(), data_);
  // Read to the end: the flow clears itself.
  EXPECT_TRUE(Eventually([&] { return t_->serves.GetServes(kDst).empty(); }));
  stream->Close();
}

// A reader of the whole file gets its last byte only when the sync has
// found the file good; content that fails the check ends one byte short,
// with an error, so it never passes for the whole file.
class LastByteTest : public ServeFromSyncTest {
 protected:
  // Starts a reader of the whole file and lets every chunk arrive; the
  // reader then holds all but the last byte.
  void ReadAllButTheCheck() {
    autoCheck_ = false;
    stream_ = Serve();
    ASSERT_TRUE(stream_);
    reading_ = ReadAsync(stream_, kSize, got_);
    for (int64_t i = 0; i < 4; ++i) ArriveAndNotify(i);
    ASSERT_TRUE(Eventually([&] { return *got_ == kSize - 1; }));
  }
  void TearDown() override {
    if (stream_) stream_->Close();
    ServeFromSyncTest::TearDown();
  }

  FileStreamPtr stream_;
  std::shared_ptr<std::atomic<std::size_t>> got_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::future<std::string> reading_;
};

TEST_F(LastByteTest, WaitsForAGoodCheck) {
  ReadAllButTheCheck();
  // A range that does not start at the beginning is not held back.
  auto tail = Serve();
  ASSERT_EQ(tail->Seek(kSize - 10, SEEK_SET).first, kSize - 10);
  EXPECT_EQ(ReadAll(*tail, 10), data_.substr(kSize - 10));
  tail->Close();
  EXPECT_EQ(*got_, kSize - 1);
  sync_->status->SetChecked(true);
  EXPECT_EQ(reading_.get(), data_);
}

TEST_F(LastByteTest, IsNeverDeliveredAfterABadCheck) {
  ReadAllButTheCheck();
  sync_->status->SetChecked(false);
  EXPECT_EQ(reading_.get(), data_.substr(0, kSize - 1));
  char byte;
  EXPECT_TRUE(stream_->Read({&byte, 1}).second);
}

TEST_F(ServeFromSyncTest, SeekDeliversFromThePositionOnceItsChunkArrived) {
  Arrive(2);
  auto stream = Serve();
  ASSERT_TRUE(stream);
  // Chunk 2 is there already: a seek into it reads at once.
  const int64_t inTwo = 2 * kChunkSize + 10;
  ASSERT_EQ(stream->Seek(inTwo, SEEK_SET).first, inTwo);
  EXPECT_EQ(ReadAll(*stream, 100), data_.substr(inTwo, 100));

  // Into chunk 1, which has not arrived: delivered from there once it does,
  // though chunk 0 never arrives.
  const int64_t inOne = kChunkSize + 1234;
  ASSERT_EQ(stream->Seek(inOne, SEEK_SET).first, inOne);
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t n = 2 * kChunkSize - inOne + 50;  // to the middle of chunk 2
  auto reading = ReadAsync(stream, n, got);
  ASSERT_TRUE(Eventually([&] { return OthersWaiting(); }));
  EXPECT_EQ(*got, 0u);
  ArriveAndNotify(1);
  EXPECT_EQ(reading.get(), data_.substr(inOne, n));
  EXPECT_EQ(stream->Seek(0, SEEK_END).first, kSize);  // chunk 0 still missing
  EXPECT_TRUE(stream->Seek(-1, SEEK_SET).second);
  stream->Close();
}

// A stream that starts waiting for a missing chunk names it to the sync,
// which asks for it first; the latest such wait wins, and a stream that
// can read at once (an arrived chunk, the end) names nothing.
TEST_F(ServeFromSyncTest, WaitingStreamNamesItsChunkToTheSync) {
  auto& status = *sync_->status;
  EXPECT_EQ(status.WantedFrom(), -1);
  Arrive(2);
  auto a = Serve();
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually([&] { return status.WantedFrom() == 0; }));
  auto b = Serve();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Seek(3 * kChunkSize + 1, SEEK_SET).first, 3 * kChunkSize + 1);
  ASSERT_TRUE(Eventually([&] { return status.WantedFrom() == 3; }));

  // Reading an arrived chunk, or sitting at the end, asks for nothing.
  ASSERT_EQ(a->Seek(2 * kChunkSize, SEEK_SET).first, 2 * kChunkSize);
  EXPECT_EQ(ReadAll(*a, 10), data_.substr(2 * kChunkSize, 10));
  EXPECT_EQ(status.WantedFrom(), 3);
  EXPECT_EQ(a->Seek(0, SEEK_END).first, kSize);
  ASSERT_EQ(a->Seek(kChunkSize, SEEK_SET).first, kChunkSize);
  ASSERT_TRUE(Eventually([&] { return status.WantedFrom() == 1; }));
  // A new seek names its chunk again, though that stream named it before.
  ASSERT_EQ(b->Seek(3 * kChunkSize + 2, SEEK_SET).first, 3 * kChunkSize + 2);
  ASSERT_TRUE(Eventually([&] { return status.WantedFrom() == 3; }));
  a->Close();
  b->Close();
}

TEST_F(ServeFromSyncTest, TwoConsumersEachGetTheWholeFile) {
  auto a = Serve();
  auto b = Serve();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t_->serves.GetServes(kDst).size(), 2u);
  auto gotA = std::make_shared<std::atomic<std::size_t>>(0);
  auto gotB = std::make_shared<std::atomic<std::size_t>>(0);
  auto readA = ReadAsync(a, kSize, gotA);
  auto readB = ReadAsync(b, kSize, gotB);
  for (int64_t i = 0; i < 4; ++i) ArriveAndNotify(i);
  EXPECT_EQ(readA.get(), data_);
  EXPECT_EQ(readB.get(), data_);
  a->Close();
  b->Close();
}

TEST_F(ServeFromSyncTest, CloseClearsOnceAndFiresDone) {
  auto stream = Serve();
  ASSERT_TRUE(stream);
  auto serves = t_->serves.GetServes(kDst);
  ASSERT_EQ(serves.size(), 1u);
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto reading = ReadAsync(stream, kSize, got);
  EXPECT_FALSE(stream->Close());
  EXPECT_TRUE(serves[0]->Done().WaitFor(20s));
  EXPECT_TRUE(t_->serves.GetServes(kDst).empty());
  EXPECT_EQ(reading.get(), "");                // the blocked reader is released
  EXPECT_FALSE(serves[0]->NotifyChunk(0, 20s));  // answered at once: nobody listens
  EXPECT_FALSE(stream->Close());
}

TEST_F(ServeFromSyncTest, StreamEndsWhenTheSyncEndsWithoutTheChunk) {
  auto stream = Serve();
  ASSERT_TRUE(stream);
  auto serves = t_->serves.GetServes(kDst);
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto reading = ReadAsync(stream, kSize, got);
  sync_->status->Synced.Fire();  // the sync's chunk loop ended (cancelled)
  EXPECT_EQ(reading.get(), "");
  EXPECT_TRUE(serves[0]->Done().WaitFor(20s));
}

// ServeFile's waits for the sync and its failures.
TEST_F(TransferFixture, ServeFileReportsASyncThatIsNotReady) {
  auto sync = std::make_shared<FakeSync>();
  sync->status->Bitmap = std::make_shared<MissingChunks>();
  ASSERT_TRUE(t_->AddSync("slow", sync));
  auto serving = std::async(std::launch::async,
                            [&] { return t_->ServeFile(Ctx(), "holder", "slow", 10, std::nullopt); });
  ASSERT_TRUE(Eventually([&] { return OthersWaiting(); }));
  clock_->Advance(60s);
  auto [stream, err] = serving.get();
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.Text(), "wait sync file(slow) flow ready timeout");

  // A sync that failed before its chunk loop: its error.
  auto failed = std::make_shared<FakeSync>();
  failed->status->SetError(base::Error("disk full"));
  failed->status->Syncing.Fire();
  ASSERT_TRUE(t_->AddSync("failed", failed));
  EXPECT_EQ(t_->ServeFile(Ctx(), "holder", "failed", 10, std::nullopt).second.Text(), "disk full");
  EXPECT_TRUE(t_->serves.GetServes("failed").empty());
}

TEST_F(TransferFixture, JoiningAfterVerificationReadsOnlyAVerifiedFile) {
  auto sync = std::make_shared<FakeSync>();
  sync->status->Bitmap = std::make_shared<MissingChunks>();
  sync->status->Syncing.Fire();
  sync->status->Verifying.Fire();
  sync->status->Verified.Fire();
  ASSERT_TRUE(t_->AddSync("ver", sync));
  // The verification refused the content: only a partial file remains.
  WriteStore("ver.tf", "bad bytes");
  auto [none, err] = t_->ServeFile(Ctx(), "holder", "ver", 9, std::nullopt);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Text(), "sync file(ver) finished without a complete file");

  WriteStore("ver", "good data");
  auto [stream, err2] = t_->ServeFile(Ctx(), "holder", "ver", 9, std::nullopt);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(ReadAll(*stream, 9), "good data");
  EXPECT_TRUE(t_->serves.GetServes("ver").empty());
}

}  // namespace
}  // namespace velmor::transfer
