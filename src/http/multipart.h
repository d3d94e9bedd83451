// Multipart form bodies ("multipart/form-data"), parsed as they stream in.
//
// MultipartParser takes the body in pieces of any size (Feed), keeps only
// the bytes that might still begin a boundary plus the current part, and
// checks the limits as it goes, so a body is refused as soon as it breaks
// one. Parts without a form name are skipped. A part whose
// Content-Disposition carries a non-empty filename is a file part; the
// others are plain form fields.
//
// Errors (texts begin with "multipart: "): a missing boundary parameter, a
// body that ends before the closing boundary, a malformed boundary line or
// part header, and the size limits (LimitExceeded() tells these apart, the
// server answers them with 413 instead of 400).
//
// File parts go to temporary files in a spool folder when the parser is
// given one (the part's `file`, removed when the last copy of the part is
// dropped unless the handler moved it away); otherwise, and for fields,
// the content is kept in memory. MemoryHeld() tells how many bytes the
// parser holds in memory, so the server can count them against its budget.
//
// Thread-safety: a parser or form is used by one thread at a time; a
// TempFile may be dropped on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "base/error.h"

namespace velmor::http {

struct MultipartLimits {
  std::size_t max_part_bytes = 64u << 20;    // content of one part
  std::size_t max_form_bytes = 128u << 20;   // the whole body
  std::size_t max_parts = 1000;              // parts in one body
  std::size_t max_header_bytes = 16u << 10;  // header block of one part
  std::size_t max_field_bytes = 1u << 20;    // content of one field (no file name)
};

// A file that is removed when this object is destroyed, unless it was
// moved away first.
class TempFile {
 public:
  // Makes an empty file with a fresh name in the folder `dir`.
  static std::pair<std::shared_ptr<TempFile>, base::Error> Create(const std::string& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  // Appends `data` (while the file is being written).
  base::Error Append(std::string_view data);
  // Ends writing; the file stays until moved or destroyed.
  base::Error CloseForWriting();
  // Moves the file to `dest` (renamed, or copied across file systems);
  // afterwards it is no longer removed. Errors leave it where it was.
  base::Error MoveTo(const std::string& dest);
  // The whole content.
  std::pair<std::string, base::Error> ReadAll() const;

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

// One part of a form: a field value or an uploaded file.
struct FormPart {
  std::string name;      // the form name (Content-Disposition "name")
  std::string filename;  // the last element of "filename"; empty for fields
  Headers headers;       // the part's own header fields
  std::string content;   // the part's bytes, unless they are in `file`
  std::shared_ptr<TempFile> file;  // a spooled file part's bytes; null otherwise
  std::uint64_t size = 0;          // the part's byte count, in memory or on disk

  std::string ContentType() const { return headers.Get("Content-Type"); }
};

// The parts of one form body, in the order received.
class MultipartForm {
 public:
  // The first field (part without a file name) called `name`, or "".
  std::string Value(std::string_view name) const;
  // True when a field called `name` was sent.
  bool HasValue(std::string_view name) const;
  // The first file part called `name`, or nullptr.
  const FormPart* File(std::string_view name) const;
  const std::vector<FormPart>& Parts() const { return parts_; }
  void Add(FormPart part) { parts_.push_back(std::move(part)); }

 private:
  std::vector<FormPart> parts_;
};

// Splits a header value such as `form-data; name="a"` into its lower-case
// main value and its parameters (names lower-cased; quoted values
// unescaped; "filename*" in RFC 8187 form decoded into "filename").
// Malformed parameters are skipped.
std::pair<std::string, std::map<std::string, std::string>> ParseMediaType(std::string_view value);

// True when `content_type` names "multipart/form-data".
bool IsMultipartForm(std::string_view content_type);

// The boundary parameter of a multipart Content-Type; "multipart: missing
// boundary" when there is none or it is longer than 70 characters.
std::pair<std::string, base::Error> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  // A parser of the body with `boundary`; file parts are spooled into the
  // folder `spool_dir` when it is not empty.
  MultipartParser(std::string boundary, MultipartLimits limits, std::string spool_dir = "");

  // Consumes the next piece of the body. After an error the parser stays
  // failed and answers that error again.
  base::Error Feed(std::string_view data);
  // Declares the end of the body: "multipart: unexpected end of body"
  // unless the closing boundary was seen.
  base::Error Finish();
  // True when the failure was a size limit rather than a malformed body.
  bool LimitExceeded() const { return limit_exceeded_; }
  // True when the failure was writing a spooled part to disk.
  bool StorageFailed() const { return storage_failed_; }
  // Bytes the parser and its form hold in memory now.
  std::size_t MemoryHeld() const { return pending_.size() + memory_bytes_; }
  // The parts collected so far; the parser keeps nothing afterwards.
  MultipartForm TakeForm() { return std::move(form_); }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };
  enum class Found { kYes, kNo, kNeedMore };

  base::Error Fail(std::string text, bool limit = false, bool storage = false);
  base::Error EndPart();
  base::Error Step(bool* progressed);
  // Finds the next real delimiter in pending_: kYes with its offset;
  // kNeedMore when one may start at *pos; kNo with *pos = the bytes that
  // certainly hold none.
  Found FindDelimiter(std::size_t* pos) const;
  base::Error StartPart(std::string_view header_block);
  base::Error AppendContent(std::string_view bytes);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string pending_;  // received bytes not yet consumed
  std::size_t total_ = 0;
  std::size_t parts_seen_ = 0;
  FormPart part_;
  std::size_t part_bytes_ = 0;  // content bytes of the current part, kept or not
  bool keep_part_ = false;
  std::string spool_dir_;
  std::size_t memory_bytes_ = 0;  // contents of kept parts held in memory
  base::Error error_;
  bool limit_exceeded_ = false;
  bool storage_failed_ = false;
  MultipartForm form_;
};

// Parses a whole body at once (Content-Type header value and body).
std::pair<MultipartForm, base::Error> ParseMultipartForm(std::string_view content_type,
                                                         std::string_view body,
                                                         const MultipartLimits& limits);

}  // namespace velmor::http
