#include "transfer/message_stream.h"

#include <algorithm>
#include <cstring>

namespace velmor::transfer {

namespace {

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

MessageDecoder::MessageDecoder(size_t maxMessageLen) : maxMessageLen_(maxMessageLen) {}

void MessageDecoder::Feed(std::string_view bytes) {
  if (err_) return;
  // Drop what was handed out before growing, but move the message in
  // progress only when that frees at least half the buffer, so a message
  // arriving in many pieces is not copied again with each one.
  if (consumed_ == buf_.size()) {
    buf_.clear();
    scanned_ = consumed_ = 0;
  } else if (consumed_ > buf_.size() / 2) {
    buf_.erase(0, consumed_);
    scanned_ -= consumed_;
    consumed_ = 0;
  }
  buf_.append(bytes);
}

base::Error MessageDecoder::Fail(base::Error err) {
  err_ = std::move(err);
  buf_.clear();
  consumed_ = scanned_ = 0;
  return err_;
}

bool MessageDecoder::ScanValue(size_t limit) {
  const char* b = buf_.data();
  size_t i = scanned_;
  while (i < limit) {
    if (inString_) {
      const void* quote = std::memchr(b + i, '"', limit - i);
      if (quote == nullptr) {
        i = limit;
        break;
      }
      size_t at = static_cast<const char*>(quote) - b;
      i = at + 1;
      // The quote ends the text unless an odd run of backslashes escapes
      // it; the run cannot reach back past the text's opening quote.
      size_t run = at;
      while (b[run - 1] == '\\') --run;
      if ((at - run) % 2 == 0) inString_ = false;
      continue;
    }
    char c = b[i++];
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      scanned_ = i;
      return true;
    }
  }
  scanned_ = i;
  return false;
}

std::optional<std::pair<message, base::Error>> MessageDecoder::Next() {
  if (err_) return std::pair{message{}, err_};
  if (!inValue_) {
    while (scanned_ < buf_.size() && IsJsonSpace(buf_[scanned_])) ++scanned_;
    consumed_ = scanned_;
    if (scanned_ == buf_.size()) return std::nullopt;
    if (buf_[scanned_] != '{') {
      return std::pair{message{}, Fail(base::Error("unmarshal msg failed:not a JSON object"))};
    }
    ++scanned_;
    inValue_ = true;
    inString_ = false;
    depth_ = 1;
  }
  // A value may span at most maxMessageLen_ bytes from its opening brace.
  size_t end = consumed_ + std::min(maxMessageLen_, buf_.size() - consumed_);
  if (scanned_ > end || !ScanValue(end)) {
    if (buf_.size() - consumed_ > maxMessageLen_) {
      return std::pair{message{}, Fail(base::Error("message too long"))};
    }
    return std::nullopt;
  }
  std::string_view value(buf_.data() + consumed_, scanned_ - consumed_);
  consumed_ = scanned_;
  inValue_ = false;
  auto decoded = UnmarshalMessage(value);
  if (decoded.second) Fail(decoded.second);
  return decoded;
}

}  // namespace velmor::transfer
