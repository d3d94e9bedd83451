// Fuzz target for the multipart form parser.
//
// The first byte picks the piece size for streaming (1..64 bytes) and
// whether the small limits apply; the rest is the body, parsed with the
// boundary "xYz". The body goes through ParseMultipartForm at once and
// through a MultipartParser in pieces: both must agree on success and,
// when both succeed, on every part. Size-limit failures are left out of
// that comparison unless MULTIPART_FUZZ_STRICT_LIMITS is set in the
// environment (the limits still trip at different points, see README.md).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace http = velmor::http;

namespace {

constexpr std::string_view kContentType = "multipart/form-data; boundary=xYz";

bool SameParts(const http::MultipartForm& a, const http::MultipartForm& b) {
  if (a.Parts().size() != b.Parts().size()) return false;
  for (std::size_t i = 0; i < a.Parts().size(); ++i) {
    const auto& x = a.Parts()[i];
    const auto& y = b.Parts()[i];
    if (x.name != y.name || x.filename != y.filename || x.content != y.content ||
        x.ContentType() != y.ContentType()) {
      return false;
    }
  }
  return true;
}

// The whole-body parse reports its failure only as a text.
bool IsLimitError(const velmor::base::Error& err) {
  return err && (err.Text().find("too large") != std::string::npos ||
                 err.Text().find("too many") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = (bytes[0] & 0x3f) + 1;
  http::MultipartLimits limits;
  if (bytes[0] & 0x40) {
    limits.max_part_bytes = 64;
    limits.max_form_bytes = 1024;
    limits.max_parts = 4;
    limits.max_header_bytes = 96;
  }
  std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  auto [whole, whole_err] = http::ParseMultipartForm(kContentType, body, limits);

  http::MultipartParser parser("xYz", limits);
  velmor::base::Error err;
  for (std::size_t at = 0; at < body.size() && !err; at += piece) {
    err = parser.Feed(body.substr(at, std::min(piece, body.size() - at)));
  }
  if (!err) err = parser.Finish();
  // A failed parser stays failed.
  if (err && !parser.Feed("x")) std::abort();
  http::MultipartForm streamed = parser.TakeForm();
  static const bool strict_limits = std::getenv("MULTIPART_FUZZ_STRICT_LIMITS") != nullptr;
  if (!strict_limits && (parser.LimitExceeded() || IsLimitError(whole_err))) return 0;

  if (static_cast<bool>(err) != static_cast<bool>(whole_err)) std::abort();
  if (!err && !SameParts(whole, streamed)) std::abort();
  return 0;
}
