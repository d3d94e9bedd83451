// Cost of the transfer messages on the receiving side: a stream of framed
// chunk answers (32 KiB of random data each) fed in 64 KiB pieces through
// MessageDecoder, against the encoding of the same answers, and two anchors
// measured in the same run: a plain memcpy of the stream and OpenSSL's
// EVP_DecodeBlock of the Base64 texts alone. All report bytes/s of their
// input (the framed JSON; the Base64 texts for EVP_DecodeBlock).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/message.h"
#include "transfer/message_stream.h"

namespace {

using velmor::transfer::FrameMessage;
using velmor::transfer::kChunkSize;
using velmor::transfer::message;
using velmor::transfer::MessageDecoder;

constexpr int kAnswers = 64;
// Feed piece size. A framed answer holds 32 KiB as Base64 plus JSON, so pieces do not line up with
// frames and the decoder must carry partial frames across Feed calls.
constexpr size_t kPiece = 65536;

// A fixed seed gives every run and every benchmark the same bytes. All answers share their header
// fields and differ only in index and data.
std::vector<message> ChunkAnswers() {
  std::mt19937_64 rng(42);
  std::vector<message> out;
  for (int i = 0; i < kAnswers; ++i) {
    message m;
    m.RequestId = "5f0c2a7e-3b1d-11ef-9a4c-0242ac120002";
    m.FromPeerId = "0b7e5f62-3b1d-11ef-9a4c-0242ac120002";
    m.Kind = velmor::transfer::slice_data;
    m.DstFile = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    m.ChunkLen = kChunkSize;
    m.ChunkIdx = {i};
    m.ChunkData.resize(kChunkSize);
    // Each byte is the low 8 bits of one 64-bit draw.
    for (auto& c : m.ChunkData) c = static_cast<char>(rng());
    out.push_back(std::move(m));
  }
  return out;
}

std::string Stream(const std::vector<message>& msgs) {
  std::string s;
  for (const auto& m : msgs) s += FrameMessage(m);
  return s;
}

void BM_DecodeChunkAnswers(benchmark::State& state) {
  // The stream is built once, outside the timed loop, so only decoding is measured.
  const std::string stream = Stream(ChunkAnswers());
  for (auto _ : state) {
    // A fresh decoder each iteration, so no buffered bytes carry over.
    MessageDecoder decoder;
    size_t got = 0;
    // substr clamps the last piece to the stream's end.
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      decoder.Feed(std::string_view(stream).substr(at, kPiece));
      // Drains every complete message after each piece; the loop ends once no whole frame is
      // buffered.
      while (auto next = decoder.Next()) {
        if (next->second) {
          state.SkipWithError(next->second.Text().c_str());
          return;
        }
        got += next->first.ChunkData.size();
        benchmark::DoNotOptimize(next->first);
      }
    }
    // Proves nothing was lost or cut: 64 answers of kChunkSize bytes each.
    if (got != static_cast<size_t>(kAnswers * kChunkSize)) {
      state.SkipWithError("lost chunk bytes");
      return;
    }
  }
  // Rated in framed input bytes, not decoded payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeChunkAnswers);

void BM_FrameChunkAnswers(benchmark::State& state) {
  const auto msgs = ChunkAnswers();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& m : msgs) {
      std::string framed = FrameMessage(m);
      bytes += framed.size();
      benchmark::DoNotOptimize(framed);
    }
  }
  // Every pass frames the same messages, so the last pass's total stands for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameChunkAnswers);

void BM_MemcpyAnchor(benchmark::State& state) {
  const std::string stream = Stream(ChunkAnswers());
  // Destination allocated once, so only the copy is timed.
  std::string copy(stream.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the copied bytes count as observed, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyAnchor);

void BM_EvpDecodeBlockAnchor(benchmark::State& state) {
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (const auto& m : ChunkAnswers()) {
    std::string framed = FrameMessage(m);
    // 13 is the length of the "ChunkData":" prefix; the text runs up to the frame's last double
    // quote.
    size_t begin = framed.find("\"ChunkData\":\"") + 13;
    texts.push_back(framed.substr(begin, framed.rfind('"') - begin));
    bytes += texts.back().size();
  }
  // EVP_DecodeBlock writes 3 bytes per 4 characters, padding included: 32768 bytes encode as 43692
  // characters, which decode to 32769 bytes, so the buffer needs room past kChunkSize.
  std::vector<unsigned char> out(kChunkSize + 3);
  for (auto _ : state) {
    for (const auto& t : texts) {
      int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()),
                              static_cast<int>(t.size()));
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  // Counts only the Base64 texts, not the framing around them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EvpDecodeBlockAnchor);

}  // namespace

BENCHMARK_MAIN();
