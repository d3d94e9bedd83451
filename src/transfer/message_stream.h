// MessageDecoder: splits a byte stream of transfer messages (JSON objects,
// any white space between them) into messages.
//
// The bytes of a connection are fed in as they arrive, in pieces of any
// size; the decoder finds where each JSON value ends by following brace
// depth and string state across pieces, so every byte is scanned once
// (inside a text it jumps from quote to quote), and hands the complete
// value to UnmarshalMessage in place. A value longer than the limit is an
// error, so a peer cannot make the decoder buffer without end. Any error
// is final: the stream is bad and the connection should be closed.
//
// Thread-safety: none; one decoder belongs to one reading task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "transfer/message.h"

namespace velmor::transfer {

class MessageDecoder {
 public:
  // A 32 KiB chunk is about 44 KiB in Base64, far below the default.
  static constexpr size_t kDefaultMaxMessageLen = 1 << 20;

  explicit MessageDecoder(size_t maxMessageLen = kDefaultMaxMessageLen);

  // Appends bytes of the stream. Call Next until it answers nullopt before
  // feeding more, so that the buffer holds at most one partial message.
  // Ignored after an error.
  void Feed(std::string_view bytes);

  // The next complete message, or the stream's error ("message too long",
  // "unmarshal msg failed:<cause>" as UnmarshalMessage gives, or for a
  // value that is not an object); nullopt when more bytes are needed.
  // After an error every call answers that error again.
  std::optional<std::pair<message, base::Error>> Next();

 private:
  base::Error Fail(base::Error err);
  // Scans the value in progress up to buf_[limit]; true once it is closed,
  // with scanned_ just past its last byte.
  bool ScanValue(size_t limit);

  size_t maxMessageLen_;
  std::string buf_;       // compacted only once consumed_ passes half of it
  size_t consumed_ = 0;   // bytes of buf_ already handed out or skipped
  size_t scanned_ = 0;    // bytes of buf_ scanned so far
  bool inValue_ = false;  // a value starts at consumed_
  int depth_ = 0;         // open braces and brackets of the value
  bool inString_ = false;
  base::Error err_;
};

}  // namespace velmor::transfer
