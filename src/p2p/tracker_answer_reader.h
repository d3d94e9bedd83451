// AnswerReader: takes a tracker's answers one at a time off a TCP
// connection. The stream is a sequence of JSON envelopes (whitespace
// between them allowed); on a private network each envelope is preceded by
// its 32-byte tag and an answer with a bad tag is dropped. The bytes kept
// while an answer is incomplete are bounded.
//
// Thread-safety: belongs to the task that reads the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/node_clock.h"
#include "p2p/conn.h"

namespace velmor::p2p {

// The length of the JSON object or array at the front of `text` once it is
// complete, 0 while it is not, npos when `text` cannot start one (or nests
// deeper than a tracker's answers ever do).
std::size_t CompleteJsonValue(std::string_view text);

class AnswerReader {
 public:
  // Reads `conn` until `deadline` on `clock`.
  AnswerReader(Conn& conn, std::string macKey, base::ClockPtr clock, base::TimePoint deadline);

  // The next answer's envelope; nullopt when none arrived in time, the
  // connection failed, the stream cannot be decoded (then no later answer
  // can be either) or the answer's tag is not valid.
  std::optional<std::string> Next();

 private:
  Conn& conn_;
  const std::string macKey_;
  const base::ClockPtr clock_;
  const base::TimePoint deadline_;
  std::string pending_;  // bytes read, not yet taken
  bool broken_ = false;
};

}  // namespace velmor::p2p
