// Byte ranges ("Range: bytes=0-9,20-") and the request preconditions that
// decide whether content, 304, 412 or a range is answered.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_time.h"
#include "http/request.h"
#include "http/response.h"
#include "base/error.h"

namespace velmor::http {

// One satisfiable range of a representation.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes first-last/size", the Content-Range value of this range.
  std::string ContentRange(std::int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// The text of the error for a Range no part of which lies in the content.
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// Parses a Range header value for content of `size` bytes. An empty value
// answers no ranges. A value that is not a well-formed "bytes=" set answers
// "invalid range"; a set none of whose ranges is satisfiable answers
// kNoOverlap. Unsatisfiable members of an otherwise good set are dropped,
// ends past the content are clipped, and a suffix longer than the content
// covers all of it.
std::pair<std::vector<ByteRange>, base::Error> ParseRange(std::string_view value,
                                                          std::int64_t size);

// The outcome of the request's conditional header fields.
struct Preconditions {
  bool done = false;  // an answer (304 or 412) was written: send nothing more
  std::string range;  // the Range header to honour ("" when none or If-Range failed)
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range against the response's "ETag" header and
// `modtime` (SysTime{} for none), writing 412 or 304 when they say so.
Preconditions CheckPreconditions(const Request& request, Response& response, SysTime modtime);

}  // namespace velmor::http
