/*
 * Parses HTTP byte-range headers and evaluates the conditional request headers for a response.
 * ParseRange turns a "bytes=" value into start/length pairs clipped to the resource size.
 * CheckPreconditions runs If-Match or If-Unmodified-Since, then If-None-Match or
 * If-Modified-Since; a failing check rewrites the response into 412 or 304. Otherwise it returns
 * the Range value to serve, which If-Range can clear. Each check answers with the three-valued
 * Cond, and date comparisons use whole seconds.
 */
#include "http/ranges.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/text.h"

namespace velmor::http {

namespace {

// Optional white space around HTTP field values and parameters.
std::string_view Trim(std::string_view s) { return base::Trim(s, " \t"); }

// Digits only: no sign, no blanks.
bool ParseDigits(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    // The digit loop rejects a leading '-', which from_chars would accept; a value too large for
    // int64 fails through ec.
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// kNone means the header is absent or unusable, so the next check in order decides.
enum class Cond { kNone, kTrue, kFalse };

// A zero time means the modification time is unknown, and date conditions are then ignored.
bool IsZero(SysTime t) {
  return t == SysTime{};
}

std::int64_t UnixSeconds(SysTime t) {
  // Truncates to whole seconds because HTTP dates have none finer: a modtime of 10.7 s equals a
  // header date of 10 s.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads one entity tag (W/"x" or "x") from the front of `s`; answers the
// tag and the rest, or an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // At least an opening and a closing quote must follow the optional "W/", so "W/" or a lone quote
  // yields no tag.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Allows visible ASCII other than the double quote, plus any byte from 0x80 up; a space or
    // control byte makes the tag invalid.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // Strong comparison: the tags are equal, and the leading quote means neither is weak. An empty
  // ETag never matches.
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  // Weak comparison ignores "W/" on either side, so W/"x" matches "x".
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

enum class TagWalk { kStar, kMatched, kNoMatch };

// Walks a comma-separated list of entity tags until "*" or a tag that
// `matches`; a malformed list ends the walk without a match.
template <typename Matches>
TagWalk WalkETags(std::string_view list, Matches matches) {
  while (true) {
    list = Trim(list);
    if (list.empty()) return TagWalk::kNoMatch;
    // Empty list elements such as ",," are skipped.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A "*" answers kStar even when the response has no ETag.
    if (list.front() == '*') return TagWalk::kStar;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return TagWalk::kNoMatch;
    if (matches(tag)) return TagWalk::kMatched;
    list = rest;
  }
}

Cond CheckIfMatch(const Request& req, const Response& res) {
  std::string im = req.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = res.Header().Get("ETag");
  TagWalk w = WalkETags(im, [&](std::string_view tag) { return StrongMatch(tag, etag); });
  // A star or a strong match satisfies If-Match; a malformed list counts as no match.
  return w == TagWalk::kNoMatch ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Request& req, SysTime modtime) {
  std::string ius = req.Header("If-Unmodified-Since");
  if (ius.empty() || IsZero(modtime)) return Cond::kNone;
  auto t = ParseHttpTime(ius);
  if (!t) return Cond::kNone;
  // True when the resource is no newer than the given date.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& req, const Response& res) {
  std::string inm = req.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = res.Header().Get("ETag");
  TagWalk w = WalkETags(inm, [&](std::string_view tag) { return WeakMatch(tag, etag); });
  // Inverted: a star or a weak match makes If-None-Match false.
  return w == TagWalk::kNoMatch ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const Request& req) {
  return req.Method() == "GET" || req.Method() == "HEAD";
}

Cond CheckIfModifiedSince(const Request& req, SysTime modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ims = req.Header("If-Modified-Since");
  if (ims.empty() || IsZero(modtime)) return Cond::kNone;
  auto t = ParseHttpTime(ims);
  if (!t) return Cond::kNone;
  // kFalse (not modified since the date) leads to a 304.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& req, const Response& res, SysTime modtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string ir = req.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  // An entity-tag validator uses strong comparison; anything after the tag is ignored.
  if (!tag.empty()) {
    return StrongMatch(tag, res.Header().Get("ETag")) ? Cond::kTrue : Cond::kFalse;
  }
  // A date validator matches only an exact, known modification time.
  if (IsZero(modtime)) return Cond::kFalse;
  auto t = ParseHttpTime(ir);
  if (!t) return Cond::kFalse;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(Response& res) {
  res.Header().Del("Content-Type");
  res.Header().Del("Content-Length");
  res.Header().Del("Content-Encoding");
  // Last-Modified is dropped only when an ETag stays to validate the cached copy.
  if (!res.Header().Get("ETag").empty()) res.Header().Del("Last-Modified");
  res.SetStatus(304);
  res.SetBody("");
}

void WritePreconditionFailed(Response& res) {
  res.SetStatus(412);
  res.SetBody("");
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
  // The end is inclusive: start 0, length 500, size 1000 gives "bytes 0-499/1000".
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

std::pair<std::vector<ByteRange>, base::Error> ParseRange(std::string_view value,
                                                          std::int64_t size) {
  std::vector<ByteRange> ranges;
  // No Range value means no ranges and no error.
  if (value.empty()) return {ranges, {}};
  constexpr std::string_view kPrefix = "bytes=";
  const base::Error invalid("invalid range");
  if (value.substr(0, kPrefix.size()) != kPrefix) return {{}, invalid};
  bool unsatisfiable = false;
  for (std::string_view piece : base::Split(value.substr(kPrefix.size()), ',')) {
    std::string_view one_range = Trim(piece);
    if (!one_range.empty()) {
      std::size_t dash = one_range.find('-');
      if (dash == std::string_view::npos) return {{}, invalid};
      std::string_view first = Trim(one_range.substr(0, dash));
      std::string_view last = Trim(one_range.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::int64_t n;
        if (!ParseDigits(last, &n)) return {{}, invalid};
        // "-0", or any suffix on an empty resource, selects nothing; "-500" on a 300-byte resource
        // becomes start 0, length 300.
        if (n == 0 || size == 0) {
          unsatisfiable = true;
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        std::int64_t s;
        if (!ParseDigits(first, &s)) return {{}, invalid};
        std::int64_t e = -1;
        // A reversed range such as "5-3" makes the whole header invalid, not just unsatisfiable.
        if (!last.empty() && (!ParseDigits(last, &e) || e < s)) return {{}, invalid};
        // A range starting past the end is dropped, but the others still count: on 100 bytes,
        // "bytes=200-300,0-9" yields one range, start 0, length 10.
        if (s >= size) {
          unsatisfiable = true;
        } else {
          r.start = s;
          // An open or overlong end is clipped: "50-" on 100 bytes gives start 50, length 50.
          if (e < 0 || e >= size) e = size - 1;
          r.length = e - s + 1;
          ranges.push_back(r);
        }
      }
    }
  }
  // The no-overlap error is returned only when every range was unsatisfiable.
  if (unsatisfiable && ranges.empty()) return {{}, base::Error(std::string(kNoOverlap))};
  return {ranges, {}};
}

Preconditions CheckPreconditions(const Request& req, Response& res, SysTime modtime) {
  Cond c = CheckIfMatch(req, res);
  // If-Unmodified-Since is consulted only when If-Match is absent.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, modtime);
  if (c == Cond::kFalse) {
    WritePreconditionFailed(res);
    // The response was already rewritten to 412, so no range is returned.
    return {true, ""};
  }
  // When If-None-Match fails, GET and HEAD get 304 and other methods get 412.
  switch (CheckIfNoneMatch(req, res)) {
    case Cond::kFalse:
      if (IsGetOrHead(req)) {
        WriteNotModified(res);
      } else {
        WritePreconditionFailed(res);
      }
      return {true, ""};
    case Cond::kNone:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (CheckIfModifiedSince(req, modtime) == Cond::kFalse) {
        WriteNotModified(res);
        return {true, ""};
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range = IsGetOrHead(req) ? req.Header("Range") : "";
  // A failed If-Range clears the range, so the full entity is served; a missing If-Range leaves it
  // in place.
  if (!range.empty() && CheckIfRange(req, res, modtime) == Cond::kFalse) range.clear();
  return {false, range};
}

}  // namespace velmor::http

