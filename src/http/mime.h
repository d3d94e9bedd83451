// Content types: by file-name extension and by sniffing the first bytes.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmor::http {

// The content type for a file-name extension such as ".html" (the dot
// included, any letter case), or "" when the table has none.
std::string TypeByExtension(std::string_view ext);

// The extension of the last element of `name`, dot included ("" when none).
std::string_view Extension(std::string_view name);

// Guesses a content type from up to the first 512 bytes of content: a few
// well-known signatures (HTML, PDF, images, zip, gzip), then
// "text/plain; charset=utf-8" for text without binary control bytes,
// else "application/octet-stream".
std::string SniffContentType(std::string_view head);

}  // namespace velmor::http
