/*
 * Splits a tracker connection's byte stream into answer envelopes. Next buffers reads in pending_
 * and uses CompleteJsonValue to find where the first JSON object or array ends. With a MAC key, it
 * keeps the fixed-size tag in front of the value and checks it through OpenTrackerMessage. Once
 * the connection fails, the stream cannot be decoded, or pending_ reaches its bound, broken_ stays
 * set and every later call answers nullopt.
 */
#include "p2p/tracker_answer_reader.h"

#include <array>

#include "log/log.h"
#include "member/datagram_mac.h"
#include "p2p/tracker_message.h"

namespace velmor::p2p {

namespace {

// Unread bytes kept at most: a tracker's answer is a few hundred bytes.
constexpr std::size_t kMaxPending = 16 * 1024;
// Nesting accepted at most: an answer nests two deep.
constexpr int kMaxDepth = 16;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Counts bracket depth and ignores brackets inside strings, including escaped quotes. For example,
// `{"a":"}"}x` answers 9, because the `}` inside the string is skipped.
std::size_t CompleteJsonValue(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() != '{' && text.front() != '[') return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      // The first character is an opener, so depth reaches zero only at the outermost close.
      if (--depth == 0) return i + 1;
    }
  }
  // Every byte was scanned and the value is still open, so the caller must read more.
  return 0;
}

AnswerReader::AnswerReader(Conn& conn, std::string macKey, base::ClockPtr clock,
                           base::TimePoint deadline)
    : conn_(conn), macKey_(std::move(macKey)), clock_(std::move(clock)), deadline_(deadline) {}

std::optional<std::string> AnswerReader::Next() {
  // A sealed answer starts with its tag, which may hold any byte.
  const std::size_t tagBytes = macKey_.empty() ? 0 : member::kMacBytes;
  while (!broken_) {
    // Whitespace is stripped only without a tag, because a tag's first bytes may themselves look
    // like whitespace.
    if (tagBytes == 0) {
      std::size_t blanks = 0;
      while (blanks < pending_.size() && IsJsonSpace(pending_[blanks])) blanks++;
      pending_.erase(0, blanks);
    }
    // At least one byte past the tag is needed before a value can be recognised.
    if (pending_.size() > tagBytes) {
      std::size_t n = CompleteJsonValue(std::string_view(pending_).substr(tagBytes));
      // npos means the text after the tag can never become an answer, so the reader breaks for
      // good.
      if (n == std::string_view::npos) break;
      if (n > 0) {
        std::string frame = pending_.substr(0, tagBytes + n);
        pending_.erase(0, tagBytes + n);
        if (tagBytes == 0) return frame;
        auto envelope = OpenTrackerMessage(macKey_, frame);
        if (!envelope) {
          log::With({}).Debugf("tracker answer without a valid tag, dropped");
          // The bad frame has already been consumed, so the reader stays usable for the next
          // answer.
          return std::nullopt;
        }
        return std::string(*envelope);
      }
    }
    // A value still incomplete at 16 KiB is never accepted, so the stream is treated as broken.
    if (pending_.size() >= kMaxPending) break;
    auto left = deadline_ - clock_->Now();
    if (left <= base::Duration::zero()) return std::nullopt;
    // Each read gets only the time left to the shared deadline, so repeated reads cannot run past
    // it.
    conn_.SetTimeout(left);
    std::array<char, 1024> buf;
    auto [n, err] = conn_.Read(buf);
    if (err) break;
    pending_.append(buf.data(), n);
  }
  broken_ = true;
  return std::nullopt;
}

}  // namespace velmor::p2p
