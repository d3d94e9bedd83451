/*
 * Answers a request from a ReadSeeker. First, preconditions may finish the answer and choose the
 * Range value. Next the content type comes from the header, then the extension, then sniffing. The
 * size is found by seeking, and ParseRange picks whole, single-range or multipart output. Headers
 * with an exact Content-Length are committed before any body byte. FileReader wraps a POSIX
 * descriptor, so its bytes can go out with WriteFile; other streams are copied through CopyN.
 */
#include "http/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "http/mime.h"
#include "http/ranges.h"

namespace velmor::http {

namespace {

// Streams that are not plain files are copied in pieces of this size:
// each piece is one hand-over to the connection's writer. Allocated only
// when such a stream is copied.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kSniffLen = 512;

// The error text of errno; errno itself is kept for the caller.
base::Error OsError(std::string_view op) {
  // strerror and the formatting may change errno, so it is restored for the caller.
  int saved = errno;
  base::Error err = base::Errorf("{}: {}", op, std::strerror(saved));
  errno = saved;
  return err;
}

std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; i++) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// One part of a multipart/byteranges body: its header text and its range.
struct RangePart {
  std::string head;
  ByteRange range;
};

// Copies `n` bytes of `content` (from its current position) into the
// response. Stops quietly on a read or write failure: the head is out, so
// the server closes the connection when fewer bytes than declared arrived.
bool CopyN(ReadSeeker& content, Response& res, std::int64_t n, std::vector<char>& buf) {
  // The buffer grows to kCopyBuffer only here and is reused across parts. Bytes already read are
  // written even when the same read reports an error. The answer is true only when all n bytes
  // went out; a failed Write or a short stream answers false.
  if (buf.size() < kCopyBuffer) buf.resize(kCopyBuffer);
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    auto [got, err] = content.Read(buf.data(), want);
    if (got > 0) {
      if (res.Write(std::string_view(buf.data(), got))) return false;
      n -= static_cast<std::int64_t>(got);
    }
    if (err || got == 0) return n == 0;
  }
  return true;
}

}  // namespace

std::pair<std::unique_ptr<FileReader>, base::Error> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, OsError("open " + path)};
  return {std::unique_ptr<FileReader>(new FileReader(fd)), base::Error()};
}

FileReader::~FileReader() {
  Close();
}

std::pair<std::size_t, base::Error> FileReader::Read(char* buf, std::size_t size) {
  if (fd_ < 0) return {0, base::Error("read: file already closed")};
  while (true) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return {static_cast<std::size_t>(n), base::Error()};
    // An interrupted read is retried; any other failure ends it.
    if (errno != EINTR) return {0, OsError("read")};
  }
}

std::pair<std::int64_t, base::Error> FileReader::Seek(std::int64_t offset, Whence whence) {
  if (fd_ < 0) return {0, base::Error("seek: file already closed")};
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return {0, OsError("seek")};
  return {static_cast<std::int64_t>(pos), base::Error()};
}

base::Error FileReader::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // The descriptor is marked closed even when close fails, so a second Close does nothing.
  fd_ = -1;
  return rc == 0 ? base::Error() : OsError("close");
}

void ServeContent(const Request& req, Response& res, std::string_view name, SysTime modtime,
                  ReadSeeker& content) {
  if (modtime != SysTime{}) res.Header().Set("Last-Modified", FormatHttpTime(modtime));
  Preconditions pre = CheckPreconditions(req, res, modtime);
  if (pre.done) return;

  std::vector<char> buf(kSniffLen);
  std::string ctype = res.Header().Get("Content-Type");
  // A Content-Type already set wins, and ctype keeps it for the multipart part headers. Otherwise
  // the extension is tried; failing that, the first 512 bytes are sniffed (a read error counts as
  // no bytes) and the stream is rewound.
  if (!res.Header().Has("Content-Type")) {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      auto [n, err] = content.Read(buf.data(), kSniffLen);
      ctype = SniffContentType(std::string_view(buf.data(), err ? 0 : n));
      if (content.Seek(0, ReadSeeker::Whence::kStart).second) {
        res.SendError(500, "seeker can't seek");
        return;
      }
    }
    res.Header().Set("Content-Type", ctype);
  }

  auto [size, serr] = content.Seek(0, ReadSeeker::Whence::kEnd);
  if (!serr) serr = content.Seek(0, ReadSeeker::Whence::kStart).second;
  if (serr) {
    res.SendError(500, "seeker can't seek");
    return;
  }

  auto [ranges, rerr] = ParseRange(pre.range, size);
  if (rerr) {
    if (rerr.Text() == kNoOverlap)
      res.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    res.SendError(416, rerr.Text());
    return;
  }
  // Ranges that add up to more than the content (overlaps, many small
  // pieces) are served as the whole content instead.
  std::int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Example: "bytes=0-9,0-9" on 10 bytes sums to 20, more than 10, so the whole content is served
  // with 200.
  if (sum > size) ranges.clear();

  int status = 200;
  std::int64_t send_size = size;
  std::vector<RangePart> parts;
  std::string boundary;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    if (content.Seek(r.start, ReadSeeker::Whence::kStart).second) {
      res.SendError(416, "seek failed");
      return;
    }
    status = 206;
    send_size = r.length;
    res.Header().Set("Content-Range", r.ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = RandomBoundary();
    send_size = 0;
    // Each part head is counted into send_size along with its range and the closing delimiter, so
    // Content-Length matches the multipart body exactly. Only the first head lacks the leading
    // CRLF.
    for (std::size_t i = 0; i < ranges.size(); i++) {
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\n", i == 0 ? "" : "\r\n",
                                     boundary, ranges[i].ContentRange(size));
      if (!ctype.empty()) head += fmt::format("Content-Type: {}\r\n", ctype);
      head += "\r\n";
      send_size += static_cast<std::int64_t>(head.size()) + ranges[i].length;
      parts.push_back({std::move(head), ranges[i]});
    }
    send_size += static_cast<std::int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    res.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  res.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, no length is announced.
  if (res.Header().Get("Content-Encoding").empty()) {
    res.Header().Set("Content-Length", std::to_string(send_size));
  }
  res.SetStatus(status);
  if (res.Commit()) return;
  if (req.Method() == "HEAD") return;

  // Without parts, the stream already sits at the range start or at 0, so CopyN reads from there;
  // a FileReader sends by offset instead.
  auto* file = dynamic_cast<FileReader*>(&content);
  if (parts.empty()) {
    if (file && file->Fd() >= 0) {
      std::int64_t start = ranges.size() == 1 ? ranges.front().start : 0;
      res.WriteFile(file->Fd(), static_cast<std::uint64_t>(start),
                    static_cast<std::uint64_t>(send_size));
      return;
    }
    CopyN(content, res, send_size, buf);
    return;
  }
  for (const auto& part : parts) {
    if (res.Write(part.head)) return;
    if (file && file->Fd() >= 0) {
      if (res.WriteFile(file->Fd(), static_cast<std::uint64_t>(part.range.start),
                        static_cast<std::uint64_t>(part.range.length))) {
        return;
      }
      continue;
    }
    // A failed seek or copy ends the body without the closing delimiter.
    if (content.Seek(part.range.start, ReadSeeker::Whence::kStart).second) return;
    if (!CopyN(content, res, part.range.length, buf)) return;
  }
  res.Write(fmt::format("\r\n--{}--\r\n", boundary));
}

}  // namespace velmor::http
