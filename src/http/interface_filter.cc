/*
 * Builds the request filter that serves the browser interface's static files from a views folder.
 * InterfaceFileFilter resolves the views folder and the private folders against the application
 * folder once, normalizes them and captures copies in a lambda. Each request then goes through
 * ServeInterfaceFile, which classifies the raw target and picks either the index file or a file
 * joined under the views folder. It answers 404 for anything under a private folder and hands the
 * rest to ServeFile. Returning false passes the request on; true means a response was sent.
 */
#include "http/interface_filter.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "http/content.h"
#include "base/safe_path.h"
#include "base/text.h"

namespace velmor::http {

namespace {

constexpr std::string_view kIndexFile = "index.html";

void InvalidPath(Response& res) {
  res.SendError(400, "invalid URL path");
}

enum class Target { kIndex, kFile, kOutside };

// Resolves "." and ".." in the "/"- or "\"-separated target the way a path
// join would, and tells whether its last element names a file (has a ".").
Target Classify(std::string_view target) {
  base::ResolvedPath resolved = base::ResolveDots(target);
  if (resolved.escapes) return Target::kOutside;
  if (resolved.parts.empty()) return Target::kIndex;
  return resolved.parts.back().find('.') == std::string_view::npos ? Target::kIndex
                                                                   : Target::kFile;
}

// Whether `file` is `dir` or lies below it (both lexically normal).
bool IsWithin(const std::string& file, const std::string& dir) {
  if (dir.empty() || file.compare(0, dir.size(), dir) != 0) return false;
  // The character after the prefix must start a new element, so with dir "/app/conf" the file
  // "/app/conference/x" is not within it. A dir ending in "/" (the root) already ends on a
  // boundary.
  return file.size() == dir.size() || file[dir.size()] == '/' || dir.back() == '/';
}

std::string Normal(const std::filesystem::path& p) {
  return p.lexically_normal().generic_string();
}

bool ServeInterfaceFile(const std::string& views_dir, const std::vector<std::string>& private_dirs,
                        Request& req, Response& res) {
  const std::string& path = req.Path();
  // A size above three means all four characters of "/api" can be present, so any path starting
  // with them passes on to routing.
  if (path.size() > 3 && path.compare(0, 4, "/api") == 0) return false;
  std::string method = req.Method();
  // The method is compared upper-cased, so "get" counts as GET.
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method != "GET") return false;
  if (base::HasDotDotElement(path)) {
    InvalidPath(res);
    return true;
  }
  std::string_view target = req.RawUri();
  std::string file;
  switch (Classify(target)) {
    case Target::kOutside:
      InvalidPath(res);
      return true;
    case Target::kIndex:
      file = (std::filesystem::path(views_dir) / kIndexFile).string();
      break;
    case Target::kFile: {
      while (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
        target.remove_prefix(1);
      }
      auto [joined, err] = base::SafeJoin(views_dir, target);
      if (err) {
        InvalidPath(res);
        return true;
      }
      file = std::move(joined);
      break;
    }
  }
  // The node's own folders are never served, whatever the views folder is.
  std::string normal = Normal(file);
  for (const std::string& dir : private_dirs) {
    if (IsWithin(normal, dir)) {
      res.SendError(404, "404 page not found");
      return true;
    }
  }
  ServeFile(req, res, file);
  return true;
}

}  // namespace

Filter InterfaceFileFilter(std::string app_dir, std::string views_path,
                           std::vector<std::string> private_dirs) {
  if (views_path.empty()) views_path = std::string(kBundledViews);
  std::filesystem::path views(views_path);
  if (views.is_relative()) views = std::filesystem::path(app_dir) / views;
  std::string views_dir = Normal(views);
  // Private folders are normalized the same way as served files and then lose trailing slashes,
  // except for a lone "/", so that IsWithin can test the character after the prefix.
  for (std::string& dir : private_dirs) {
    std::filesystem::path p(dir);
    if (p.is_relative()) p = std::filesystem::path(app_dir) / p;
    dir = Normal(p);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  return [views_dir, private_dirs](Request& req, Response& res) {
    return ServeInterfaceFile(views_dir, private_dirs, req, res);
  };
}

}  // namespace velmor::http
