/*
 * Parses multipart/form-data bodies as a stream and collects the fields and files in a
 * MultipartForm. Feed appends each body piece to a pending buffer and runs Step until it stops
 * progressing. The parser moves through preamble, boundary line, part headers and part body until
 * the closing "--" boundary; bytes it cannot place yet stay pending. StartPart reads part headers,
 * AppendContent sends content into memory or into a TempFile under the spool folder, and EndPart
 * adds kept parts to the form. The first error is recorded by Fail and returned by every later
 * Feed or Finish.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "http/url.h"

namespace velmor::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Optional white space around HTTP field values and parameters.
std::string_view Trim(std::string_view s) { return base::Trim(s, " \t"); }

// Rejects controls, space, every byte outside printable ASCII whatever the sign of char, and the
// listed separators.
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "UTF-8''na%20me" -> "na me"; empty when the charset is not one we read.
std::string DecodeExtendedValue(std::string_view v) {
  // The value has the form charset'language'text; the language between the quotes is ignored and
  // only the text after the second quote is decoded.
  std::size_t first = v.find('\'');
  if (first == std::string_view::npos) return "";
  std::size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return "";
  std::string charset = base::AsciiLower(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  auto [decoded, err] = PercentDecode(v.substr(second + 1), false);
  return err ? "" : decoded;
}

std::string_view BaseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& p : parts_) {
    // Fields are parts without a filename, and the first one with a matching name wins. A missing
    // field reads as "" just like an empty one, which HasValue tells apart.
    if (p.filename.empty() && p.name == name) return p.content;
  }
  return "";
}

bool MultipartForm::HasValue(std::string_view name) const {
  return std::any_of(parts_.begin(), parts_.end(),
                     [&](const FormPart& p) { return p.filename.empty() && p.name == name; });
}

const FormPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts_) {
    if (!p.filename.empty() && p.name == name) return &p;
  }
  return nullptr;
}

std::pair<std::string, std::map<std::string, std::string>> ParseMediaType(std::string_view value) {
  std::size_t semi = value.find(';');
  // The main type and every key are lower-cased; values keep their case.
  std::string main = base::AsciiLower(Trim(value.substr(0, semi)));
  std::map<std::string, std::string> params;
  std::string extended_filename;
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = Trim(rest);
    if (!rest.empty() && rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t eq = rest.find('=');
    std::size_t next_semi = rest.find(';');
    // A valueless parameter, such as "x" in "form-data; x; name=a", is dropped up to the next
    // semicolon.
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      // A parameter without a value: skip it.
      rest = next_semi == std::string_view::npos ? "" : rest.substr(next_semi + 1);
      continue;
    }
    std::string key = base::AsciiLower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string val;
    // Quoted values take each backslash-escaped character literally. An unclosed quote ends
    // parsing and keeps only the parameters already read.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); i++) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          val.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) break;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t end = rest.find(';');
      val = std::string(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? "" : rest.substr(end);
    }
    // Keys with non-token characters are dropped only after their value is consumed, so parsing
    // stays aligned; for duplicate keys, emplace keeps the first.
    if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) continue;
    if (key == "filename*") {
      extended_filename = DecodeExtendedValue(val);
      continue;
    }
    params.emplace(std::move(key), std::move(val));
  }
  // filename* overrides filename when it decodes to something: "form-data; name=a; filename=x;
  // filename*=UTF-8''b%20c" yields filename "b c".
  if (!extended_filename.empty()) params["filename"] = extended_filename;
  return {std::move(main), std::move(params)};
}

bool IsMultipartForm(std::string_view content_type) {
  return ParseMediaType(content_type).first == "multipart/form-data";
}

std::pair<std::string, base::Error> MultipartBoundary(std::string_view content_type) {
  auto [type, params] = ParseMediaType(content_type);
  auto it = params.find("boundary");
  // A boundary must be 1 to 70 characters long.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return {"", base::Error("multipart: missing boundary")};
  }
  return {it->second, base::Error()};
}

std::pair<std::shared_ptr<TempFile>, base::Error> TempFile::Create(const std::string& dir) {
  std::string name = dir + "/part-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so name ends up holding the created file's path.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {nullptr, base::Errorf("create a file in {}: {}", dir, std::strerror(errno))};
  return {std::shared_ptr<TempFile>(new TempFile(std::move(name), fd)), base::Error()};
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  // A file not moved away is removed along with this object, so dropping a spooled part deletes
  // its file.
  if (!moved_) ::unlink(path_.c_str());
}

base::Error TempFile::Append(std::string_view data) {
  while (!data.empty()) {
    // Loops because write may store fewer bytes than asked. An interrupted write is retried, and a
    // zero-byte write is treated as a failure.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write {}: {}", path_, std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Error TempFile::CloseForWriting() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // fd_ is cleared even when close fails, so a second call from MoveTo or the destructor does not
  // close it again.
  fd_ = -1;
  if (rc != 0) return base::Errorf("close {}: {}", path_, std::strerror(errno));
  return {};
}

base::Error TempFile::MoveTo(const std::string& dest) {
  namespace fs = std::filesystem;
  if (auto err = CloseForWriting()) return err;
  std::error_code ec;
  fs::rename(path_, dest, ec);
  // rename cannot cross file systems, so in that case the file is copied and the original removed.
  // Success is then judged only by whether dest exists.
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(path_, dest, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(path_, ec);
    ec.clear();  // the copy is in place; a leftover original is only litter
    if (!fs::exists(dest)) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) return base::Errorf("move {} to {}: {}", path_, dest, ec.message());
  // From now on path_ names dest, which ReadAll reads and the destructor leaves in place.
  path_ = dest;
  moved_ = true;
  return {};
}

std::pair<std::string, base::Error> TempFile::ReadAll() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {"", base::Errorf("open {}: {}", path_, std::strerror(errno))};
  std::ostringstream out;
  out << in.rdbuf();
  return {out.str(), base::Error()};
}

// The line break before "--boundary" belongs to the delimiter, so it is never counted as content
// of the part that precedes it.
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits,
                                 std::string spool_dir)
    : delimiter_("\r\n--" + boundary), limits_(limits), spool_dir_(std::move(spool_dir)) {
  // The first boundary may open the body without a line break before it.
  pending_ = kCrlf;
}

// Records the error for good, so Feed and Finish return it from then on. The two flags set
// size-limit and storage failures apart from malformed input.
base::Error MultipartParser::Fail(std::string text, bool limit, bool storage) {
  error_ = base::Error(std::move(text));
  limit_exceeded_ = limit;
  storage_failed_ = storage;
  pending_.clear();
  part_ = FormPart();  // drops a half-written spooled part
  return error_;
}

base::Error MultipartParser::Feed(std::string_view data) {
  if (error_) return error_;
  // Every byte counts toward max_form_bytes, including the epilogue after the closing boundary,
  // and the check runs before anything is buffered.
  total_ += data.size();
  if (total_ > limits_.max_form_bytes) return Fail("multipart: form too large", true);
  if (state_ == State::kDone) return {};  // the epilogue is ignored
  pending_.append(data);
  bool progressed = true;
  // Steps repeat while one moves to a new state, so a single piece holding several parts is parsed
  // as far as it goes.
  while (progressed) {
    progressed = false;
    if (auto err = Step(&progressed)) return err;
  }
  return {};
}

base::Error MultipartParser::Step(bool* progressed) {
  switch (state_) {
    case State::kPreamble: {
      std::size_t pos;
      switch (FindDelimiter(&pos)) {
        case Found::kNo:
          // Keep only what might be the start of the first boundary.
          pending_.erase(0, pos);
          return {};
        case Found::kNeedMore:
          // The delimiter was found at the very end of the buffer; it stays pending until the byte
          // after it shows whether it is real.
          pending_.erase(0, pos);
          return {};
        case Found::kYes:
          pending_.erase(0, pos + delimiter_.size());
          state_ = State::kAfterBoundary;
          *progressed = true;
          return {};
      }
      return {};
    }
    case State::kAfterBoundary: {
      if (pending_.size() < 2) return {};
      if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        pending_.clear();
        return {};
      }
      std::size_t i = 0;
      while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) i++;
      // Blanks are allowed between the boundary and its line break; while only blanks have
      // arrived, more input is awaited.
      if (pending_.size() < i + 2) return {};
      if (pending_.compare(i, 2, kCrlf) != 0) return Fail("multipart: malformed boundary line");
      pending_.erase(0, i + 2);
      state_ = State::kHeaders;
      *progressed = true;
      return {};
    }
    case State::kHeaders: {
      std::size_t end;
      std::size_t skip;
      if (pending_.compare(0, 2, kCrlf) == 0) {
        end = 0;
        skip = 2;
      } else {
        end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // The terminator may already have begun inside the limit: allow its 3 bytes.
          if (pending_.size() > limits_.max_header_bytes + 3) {
            return Fail("multipart: part headers too large", true);
          }
          return {};
        }
        skip = end + 4;
      }
      // With max_header_bytes 1024, a header block of 1024 bytes passes while one of 1025 fails
      // here, even though its terminator was found.
      if (end > limits_.max_header_bytes) return Fail("multipart: part headers too large", true);
      if (auto err = StartPart(std::string_view(pending_).substr(0, end))) return err;
      pending_.erase(0, skip);
      state_ = State::kBody;
      *progressed = true;
      return {};
    }
    case State::kBody: {
      std::size_t pos;
      Found found = FindDelimiter(&pos);
      // Content before the delimiter, or before any bytes that could start one, goes out at once,
      // so a large part never builds up in pending_.
      if (auto err = AppendContent(std::string_view(pending_).substr(0, pos))) return err;
      if (found != Found::kYes) {
        pending_.erase(0, pos);
        return {};
      }
      pending_.erase(0, pos + delimiter_.size());
      // EndPart runs only once the real delimiter is found, so the line break before "--boundary"
      // never lands in the content.
      if (auto err = EndPart()) return err;
      state_ = State::kAfterBoundary;
      *progressed = true;
      return {};
    }
    case State::kDone:
      return {};
  }
  return {};
}

MultipartParser::Found MultipartParser::FindDelimiter(std::size_t* pos) const {
  std::size_t from = 0;
  while (true) {
    // Example with boundary "b", whose delimiter is "\r\n--b": in "x\r\n--by\r\n--b--" the first
    // match is followed by "y" and skipped, and the second, followed by "-", is taken at position
    // 7.
    std::size_t at = pending_.find(delimiter_, from);
    if (at == std::string::npos) {
      // Bytes that might begin a delimiter stay pending.
      std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
      *pos = pending_.size() - keep;
      return Found::kNo;
    }
    std::size_t next = at + delimiter_.size();
    if (next == pending_.size()) {
      *pos = at;
      return Found::kNeedMore;
    }
    // A delimiter is followed by "--", blanks or a line break; anything
    // else means the bytes are content that merely looks like one.
    if (std::string_view("- \t\r\n").find(pending_[next]) != std::string_view::npos) {
      *pos = at;
      return Found::kYes;
    }
    from = at + 1;
  }
}

base::Error MultipartParser::StartPart(std::string_view block) {
  // Every part counts toward max_parts, including those later skipped for lacking a usable
  // disposition.
  if (++parts_seen_ > limits_.max_parts) return Fail("multipart: too many parts", true);
  part_ = FormPart();
  part_bytes_ = 0;
  while (!block.empty()) {
    // Header lines are split on CRLF. Each needs a non-empty token name before its colon, and the
    // value is trimmed.
    std::size_t eol = block.find(kCrlf);
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? "" : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("multipart: malformed part header line");
    }
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fail("multipart: malformed part header line");
    }
    part_.headers.Add(name, Trim(line.substr(colon + 1)));
  }
  auto [disposition, params] = ParseMediaType(part_.headers.Get("Content-Disposition"));
  // Only form-data parts with a non-empty name are kept; all others are read and discarded.
  keep_part_ = false;
  if (disposition == "form-data") {
    part_.name = params["name"];
    // Only the last path element of the sent filename is kept, so "C:\dir\a.txt" becomes "a.txt".
    part_.filename = std::string(BaseName(params["filename"]));
    keep_part_ = !part_.name.empty();
  }
  // Files go to disk only when a spool folder is set; otherwise their content stays in memory like
  // a field's.
  if (keep_part_ && !part_.filename.empty() && !spool_dir_.empty()) {
    auto [file, err] = TempFile::Create(spool_dir_);
    if (err) return Fail("multipart: cannot store part: " + err.Text(), false, true);
    part_.file = std::move(file);
  }
  return {};
}

base::Error MultipartParser::EndPart() {
  if (keep_part_) {
    // size comes from part_bytes_, so it is also right for spooled files whose content string
    // stays empty.
    part_.size = part_bytes_;
    if (part_.file) {
      if (auto err = part_.file->CloseForWriting()) {
        return Fail("multipart: cannot store part: " + err.Text(), false, true);
      }
    }
    form_.Add(std::move(part_));
  }
  part_ = FormPart();
  return {};
}

base::Error MultipartParser::AppendContent(std::string_view bytes) {
  // Count every part, kept or skipped, so the limit does not depend on how
  // the body was split into pieces.
  part_bytes_ += bytes.size();
  if (part_bytes_ > limits_.max_part_bytes) return Fail("multipart: part too large", true);
  // Fields are also held to the stricter max_field_bytes, while a file part is bounded only by
  // max_part_bytes.
  if (part_.filename.empty() && part_bytes_ > limits_.max_field_bytes) {
    return Fail("multipart: field too large", true);
  }
  if (!keep_part_ || bytes.empty()) return {};
  if (part_.file) {
    if (auto err = part_.file->Append(bytes)) {
      return Fail("multipart: cannot store part: " + err.Text(), false, true);
    }
    return {};
  }
  part_.content.append(bytes);
  // memory_bytes_ counts only content kept in memory, never spooled bytes.
  memory_bytes_ += bytes.size();
  return {};
}

base::Error MultipartParser::Finish() {
  if (error_) return error_;
  // A body that ends before the closing "--" boundary is an error even if every part was complete.
  if (state_ != State::kDone) return Fail("multipart: unexpected end of body");
  return {};
}

std::pair<MultipartForm, base::Error> ParseMultipartForm(std::string_view content_type,
                                                         std::string_view body,
                                                         const MultipartLimits& limits) {
  auto [boundary, err] = MultipartBoundary(content_type);
  if (err) return {MultipartForm(), err};
  // The parser is built from the boundary and limits alone, then fed the whole body in one piece.
  MultipartParser parser(std::move(boundary), limits);
  if (auto ferr = parser.Feed(body)) return {MultipartForm(), ferr};
  if (auto ferr = parser.Finish()) return {MultipartForm(), ferr};
  return {parser.TakeForm(), base::Error()};
}

}  // namespace velmor::http
