/*
 * Serves the web interface's static files as a request filter. Only GET requests (in any letter
 * case) whose path does not start with "/api" are handled. A target whose last element has no dot
 * gets the views folder's index.html, and any other target gets the named file under that folder.
 * The filter returns true when it wrote the answer and false to let later handlers run.
 */
#include "apisvr/http/interface_filter.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "apisvr/http/content.h"
#include "base/safe_path.h"

namespace velmor::apisvr::http {

namespace {

constexpr std::string_view kIndexFile = "index.html";

void InvalidPath(Response& res) {
  res.SendError(400, "invalid URL path");
}

enum class Target { kIndex, kFile, kOutside };

// Resolves "." and ".." in the "/"- or "\"-separated target the way a path
// join would, and tells whether its last element names a file (has a ".").
Target Classify(std::string_view target) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= target.size(); i++) {
    if (i == target.size() || target[i] == '/' || target[i] == '\\') {
      std::string_view part = target.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return Target::kOutside;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  }
  if (parts.empty()) return Target::kIndex;
  return parts.back().find('.') == std::string_view::npos ? Target::kIndex : Target::kFile;
}

bool ServeInterfaceFile(const std::string& views_dir, Request& req, Response& res) {
  const std::string& path = req.Path();
  // This is a plain prefix test, so "/api" and "/apix" are both passed on while "/ap" is not.
  if (path.size() > 3 && path.compare(0, 4, "/api") == 0) return false;
  std::string method = req.Method();
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (method != "GET") return false;
  // The path is checked for ".." here, and the raw URI is classified separately below; either
  // check alone can answer 400.
  if (ContainsDotDot(path)) {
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
      // Leading separators are stripped so SafeJoin gets a target relative to views_dir.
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
  ServeFile(req, res, file);
  return true;
}

}  // namespace

Filter InterfaceFileFilter(std::string app_dir, std::string views_path) {
  std::filesystem::path views(views_path);
  // A relative views path is taken from app_dir, then normalized with "/" separators. The result
  // is captured by value, so the filter does not depend on the caller's strings.
  if (views.is_relative()) views = std::filesystem::path(app_dir) / views;
  std::string views_dir = views.lexically_normal().generic_string();
  return
      [views_dir](Request& req, Response& res) { return ServeInterfaceFile(views_dir, req, res); };
}

}  // namespace velmor::apisvr::http
