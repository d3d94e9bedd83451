// Transfer messages: the chunk requests and chunk answers that nodes send
// one another over transfer connections, their JSON wire form and their
// log rendering.
//
// Wire form: one JSON object with the keys RequestId, FromPeerId, Kind,
// DstFile, ChunkLen, ChunkIdx, ChunkData in that order, each omitted when
// empty; ChunkData is padded standard Base64; <, > and & inside texts are
// written as \u003c, \u003e, \u0026. A sender frames every message as its
// JSON text plus one line feed, written in a single write.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::transfer {

// Bytes per chunk: chunk i covers [i * kChunkSize, (i + 1) * kChunkSize).
inline constexpr int64_t kChunkSize = 32768;

enum messageKind : uint8_t {
  heartbeat = 1,   // defined, never sent, ignored when received
  slice = 2,       // chunk request
  slice_data = 3,  // chunk answer
};

// "heartbeat", "slice", "slice_data", or "unknown" for any other value.
std::string_view MessageKindName(uint8_t kind);

// Which connection kinds a sync may use.
enum ConnMode : uint8_t {
  OnlyP2P = 1,
  OnlyRelay = 2,
  Available = 3,
};

// "OnlyP2P", "OnlyRelay", "Available", or "Unknown" for any other value.
std::string_view ConnModeName(uint8_t mode);

// One transfer message. A request carries a fresh RequestId, Kind slice,
// ChunkLen kChunkSize and the wanted indices in ascending order; an answer
// echoes the RequestId, has Kind slice_data, exactly one index, and the
// chunk's bytes in ChunkData with ChunkLen their count.
struct message {
  std::string RequestId;
  std::string FromPeerId;
  uint8_t Kind = 0;
  std::string DstFile;
  int64_t ChunkLen = 0;
  std::vector<int64_t> ChunkIdx;
  std::string ChunkData;  // raw bytes (Base64 only on the wire)

  bool operator==(const message&) const = default;
};

// Errors of the module.
extern const base::Error ErrClosedConn;   // "io: read/write on closed connection"
extern const base::Error AlreadySyncing;  // "the file is already syncing"
extern const base::Error AlreadyExisted;  // "the file is already existed"

// The wire JSON of `msg` (without the line feed). Invalid UTF-8 in a text
// is written as the replacement character U+FFFD, so the output is always
// valid JSON.
std::string MarshalMessage(const message& msg);

// MarshalMessage(msg) followed by one line feed: what a sender writes in
// one write.
std::string FrameMessage(const message& msg);

// Appends to `out` what FrameMessage writes for `head` with `chunkData` as
// its ChunkData (head's own is not read): a chunk answer framed straight
// from the buffer that holds the chunk.
void AppendFramedMessage(std::string& out, const message& head, std::string_view chunkData);

// Decodes one JSON object. Keys may come in any order (matched ignoring
// case, the last of duplicates winning), unknown keys are ignored, absent
// keys and null values leave the field empty. Fails with
// "unmarshal msg failed:<cause>" for text that is not a JSON object, a field
// of the wrong type or range, or ChunkData that is not padded standard
// Base64.
std::pair<message, base::Error> UnmarshalMessage(std::string_view json);

// The log rendering of `msg`: "{RequestId:.. FromPeerId:.. Kind:<name>
// DstFile:.. ChunkLen:.. ChunkIdx:[1 2] ChunkData.Len:<n> }".
std::string LogText(const message& msg);

}  // namespace velmor::transfer
