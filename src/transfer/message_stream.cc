#include "transfer/message_stream.h"

namespace velmor::transfer {

namespace {

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

MessageDecoder::MessageDecoder(size_t maxMessageLen) : maxMessageLen_(maxMessageLen) {}

void MessageDecoder::Feed(std::string_view bytes) {
  if (err_) return;
  // Drop what was handed out before growing, so the buffer never keeps
  // more than the message in progress.
  if (consumed_ > 0) {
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

std::optional<std::pair<message, base::Error>> MessageDecoder::Next() {
  if (err_) return std::pair{message{}, err_};
  while (scanned_ < buf_.size()) {
    char c = buf_[scanned_++];
    if (!inValue_) {
      if (IsJsonSpace(c)) {
        consumed_ = scanned_;
        continue;
      }
      if (c != '{')
        return std::pair{message{}, Fail(base::Error("unmarshal msg failed:not a JSON object"))};
      inValue_ = true;
      depth_ = 1;
    } else if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    if (scanned_ - consumed_ > maxMessageLen_) {
      return std::pair{message{}, Fail(base::Error("message too long"))};
    }
    if (inValue_ && depth_ == 0) {
      std::string_view value(buf_.data() + consumed_, scanned_ - consumed_);
      consumed_ = scanned_;
      inValue_ = false;
      auto decoded = UnmarshalMessage(value);
      if (decoded.second) Fail(decoded.second);
      return decoded;
    }
  }
  return std::nullopt;
}

}  // namespace velmor::transfer
