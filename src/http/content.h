// Serving content with HTTP validators and byte ranges.
//
// ServeContent answers a GET or HEAD with the content of a seekable
// stream the way HTTP/1.1 prescribes: preconditions (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since) answer 412 or
// 304; a Range header (honoured for GET and HEAD, and only while If-Range
// matches) answers 206 with one range or with "multipart/byteranges" for
// several; an unsatisfiable range answers 416 with "Content-Range: bytes
// */size". A FileReader's bytes go out with Response::WriteFile (sendfile
// on plain connections); any other stream is read in 32 KiB pieces and
// streamed, so a stream that blocks until its data arrives is served as it
// arrives.
//
// Thread-safety: the functions are reentrant; a ReadSeeker is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_time.h"
#include "http/request.h"
#include "http/response.h"
#include "base/error.h"

namespace velmor::http {

// A readable stream with a movable read position.
class ReadSeeker {
 public:
  enum class Whence { kStart, kCurrent, kEnd };
  virtual ~ReadSeeker() = default;
  // Reads up to `size` bytes into `buf`; answers how many (0 only at the
  // end of the content) or an error.
  virtual std::pair<std::size_t, base::Error> Read(char* buf, std::size_t size) = 0;
  // Moves the read position; answers the new position from the start.
  virtual std::pair<std::int64_t, base::Error> Seek(std::int64_t offset, Whence whence) = 0;
};

// A file on disk as a ReadSeeker. Closes the file when destroyed.
class FileReader : public ReadSeeker {
 public:
  // Opens `path` for reading; on failure answers the OS error text and
  // leaves errno as the OS set it.
  static std::pair<std::unique_ptr<FileReader>, base::Error> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::pair<std::size_t, base::Error> Read(char* buf, std::size_t size) override;
  std::pair<std::int64_t, base::Error> Seek(std::int64_t offset, Whence whence) override;
  // Closes the file now; answers the OS error, if any. Idempotent.
  base::Error Close();
  // The open file's descriptor (-1 once closed), for sending it whole.
  int Fd() const { return fd_; }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

// Answers `request` with `content`. `name` gives the content type by its
// extension when the response has no Content-Type yet (else the first
// bytes are sniffed); `modtime` (SysTime{} for none) gives Last-Modified
// and the date validators; an "ETag" already set on the response is the
// entity tag the conditions compare with. The size is found by seeking to
// the end. A failed seek answers 500; a read failure after the head was
// sent cuts the answer short (the server then closes the connection).
void ServeContent(const Request& request, Response& response, std::string_view name,
                  SysTime modtime, ReadSeeker& content);

// Answers with the file or folder at `path` on disk: a file as by
// ServeContent; a folder (request path ending in "/", otherwise a 301 to
// add it) with its "index.html" or else a simple HTML listing. A request
// path with a ".." element answers 400 "invalid URL path"; a missing file
// 404, an unreadable one 403.
void ServeFile(const Request& request, Response& response, const std::string& path);

// True when the "/"- or "\"-separated `path` has a ".." element.
bool ContainsDotDot(std::string_view path);

}  // namespace velmor::http
