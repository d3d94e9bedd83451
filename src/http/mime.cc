/*
 * Picks content types either by file-name extension, through a fixed lowercase table scanned in
 * order, or by sniffing leading bytes. Extension yields the suffix that TypeByExtension looks up.
 * SniffContentType checks markup first, then fixed binary signatures, and finally falls back to
 * plain text or octet-stream.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmor::http {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Compares with the text's ASCII upper-case letters folded to lower case; the prefix must already
// be lower case, as every tag passed to it is.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsBinaryControl(unsigned char c) {
  // Control bytes below 0x20 mark content as binary, except those listed here.
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // Lower-cases a copy so ".PNG" finds ".png"; a miss in the linear scan returns the empty string,
  // as does an empty extension.
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return std::string(type);
  }
  return "";
}

std::string_view Extension(std::string_view name) {
  // Scans back from the end and stops at the first separator, so "archive.tar.gz" gives ".gz",
  // "a.b/c" gives "" and a name ending in "." gives ".".
  for (std::size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string SniffContentType(std::string_view head) {
  // Only the first 512 bytes are examined. HTML tags are matched after leading blanks and line
  // breaks, while the binary signatures must start at byte zero.
  head = head.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' ||
                              trimmed.front() == '\r' || trimmed.front() == '\n')) {
    trimmed.remove_prefix(1);
  }
  // The HTML check comes first, so a document beginning with "<html" is never reported as plain
  // text.
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script"}) {
    if (StartsWithFold(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(head, "%PDF-")) return "application/pdf";
  if (StartsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(head, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return "image/gif";
  if (StartsWith(head, "PK\x03\x04")) return "application/zip";
  if (StartsWith(head, "\x1f\x8b\x08")) return "application/x-gzip";
  // Anything with no binary control byte, including empty content, is reported as plain text.
  if (std::none_of(head.begin(), head.end(),
                   [](char c) { return IsBinaryControl(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace velmor::http
