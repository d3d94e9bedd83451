/*
 * Implements buffered and streamed answers. Until Commit, SetStatus, SetBody and Write only change
 * buffered state. Commit fixes the framing: a valid Content-Length, or else chunked unless the
 * answer has no body. It then sends the head through the sink and the buffered bytes after it.
 * Later Write and WriteFile calls count every byte against the declared length and skip sending
 * for HEAD or bodyless statuses; without a sink they keep the bytes in the body.
 */
#include "http/response.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

namespace velmor::http {

void Response::SetStatus(int status) {
  if (!committed_) status_ = status;
}

void Response::SetBody(std::string body) {
  if (!committed_) body_ = std::move(body);
}

base::Error Response::Commit() {
  if (committed_) return base::Error("http: response already committed");
  committed_ = true;
  std::string length = headers_.Get("Content-Length");
  // A Content-Length that is not a plain unsigned decimal, such as "12x" or "-1", is removed, so
  // the answer falls back to chunked framing.
  if (!length.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size())
      declared_length_ = n;
    else
      headers_.Del("Content-Length");
  }
  bool bodyless = head_request_ || StatusHasNoBody(status_);
  chunked_ = !declared_length_ && !bodyless;
  // Anything buffered before the commit goes out first.
  std::string buffered = std::move(body_);
  body_.clear();
  if (sink_) {
    if (auto err = sink_->SendHead(status_, headers_, chunked_)) return err;
  }
  if (!buffered.empty()) return Write(buffered);
  return {};
}

std::shared_ptr<DeferredResponse> Response::Defer() {
  if (committed_ || deferred_ || !sink_) return nullptr;
  auto handle = sink_->Defer(*this);
  if (handle) deferred_ = true;
  return handle;
}

base::Error Response::Write(std::string_view data) {
  if (!committed_) {
    body_.append(data);
    return {};
  }
  // Checked before counting, so a refused write leaves streamed_ unchanged; with 10 declared and 8
  // streamed, a 3-byte write is refused.
  if (declared_length_ && streamed_ + data.size() > *declared_length_) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  streamed_ += data.size();
  // Bytes for HEAD or a bodyless status are counted but not sent, keeping Streamed comparable with
  // the declared length.
  if (head_request_ || StatusHasNoBody(status_) || data.empty()) return {};
  if (!sink_) {
    body_.append(data);
    return {};
  }
  return sink_->SendBody(data);
}

namespace {

// Large reads: fewer trips through the connection's strand per byte.
constexpr std::size_t kFilePiece = 1u << 20;

// Reads `length` bytes of `fd` from `offset` in large pieces into `sink`.
base::Error CopyFileTo(int fd, std::uint64_t offset, std::uint64_t length,
                       const std::function<base::Error(std::string_view)>& sink) {
  // The buffer is the smaller of the length and 1 MiB, so a 10-byte copy allocates 10 bytes; a
  // zero length allocates nothing and the loop never runs.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFilePiece)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read: {}", std::strerror(errno));
    // A file shorter than offset plus length ends the copy with an error instead of looping on
    // zero-byte reads.
    if (n == 0) return base::Error("read: unexpected end of file");
    if (base::Error err = sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      return err;
    }
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

base::Error ResponseSink::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  return CopyFileTo(fd, offset, length, [this](std::string_view d) { return SendBody(d); });
}

base::Error ResponseSink::SendFileDefault(int fd, std::uint64_t offset, std::uint64_t length,
                                          const std::function<base::Error(std::string_view)>& send) {
  return CopyFileTo(fd, offset, length, send);
}

base::Error Response::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  // Before a commit, without a sink, or for zero bytes, the copy goes through Write, which buffers
  // or appends. After a commit, HEAD and bodyless answers only have the length counted, without
  // reading the file.
  if (!committed_ || !sink_ || head_request_ || StatusHasNoBody(status_) || length == 0) {
    if (committed_ && (head_request_ || StatusHasNoBody(status_))) {
      if (declared_length_ && streamed_ + length > *declared_length_) {
        return base::Error("http: wrote more than the declared Content-Length");
      }
      streamed_ += length;
      return {};
    }
    return CopyFileTo(fd, offset, length, [this](std::string_view d) { return Write(d); });
  }
  if (declared_length_ && streamed_ + length > *declared_length_) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  streamed_ += length;
  return sink_->SendFile(fd, offset, length);
}

void Response::SendError(int status, std::string_view text) {
  if (committed_) return;
  headers_.Del("Content-Length");
  headers_.Set("Content-Type", kTextContentType);
  headers_.Set("X-Content-Type-Options", "nosniff");
  status_ = status;
  body_ = std::string(text) + "\n";
}

base::Error Response::Json(const nlohmann::ordered_json& value, bool compact) {
  if (committed_) return base::Error("http: response already committed");
  std::string text;
  try {
    text = value.dump(compact ? -1 : 2);
  } catch (const nlohmann::json::exception& e) {
    headers_.Set("Content-Type", kTextContentType);
    status_ = 500;
    body_ = e.what();
    return base::Error(e.what());
  }
  headers_.Set("Content-Type", kJsonContentType);
  status_ = 200;
  body_ = std::move(text);
  return {};
}

bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace velmor::http
