/*
 * Keeps the routing tables and applies the lookup order. Route keys are an upper-case method and
 * an exact path. Mounted handlers take any method at their path, and filters keep their declared
 * methods in upper case. Static folders stay sorted longest prefix first, so the most specific
 * folder wins. ServeHTTP tries static folders, then filters, then Find. MayServe runs the same
 * checks without calling any filter.
 */
#include "http/router.h"

#include <algorithm>

#include "http/content.h"
#include "base/safe_path.h"

namespace velmor::http {

namespace {

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The part of `path` below `prefix`, when `path` is `prefix` or lies under it.
bool UnderPrefix(std::string_view path, std::string_view prefix, std::string_view* rest) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // "/static" matches "/static" and "/static/x" but not "/staticx", because the tail must start
  // with "/" unless the prefix is the root. Trailing slashes of the prefix are dropped first, so
  // "/static/" behaves like "/static".
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = path.substr(prefix.size());
  if (!tail.empty() && tail.front() != '/' && prefix != "/") return false;
  *rest = tail;
  return true;
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  mounted_[std::move(path)] = std::move(handler);
}

void Router::Route(std::string_view method, std::string path, Handler handler) {
  routes_[{ToUpper(method), std::move(path)}] = std::move(handler);
}

void Router::AddFilter(Filter filter, std::vector<std::string> methods) {
  for (auto& m : methods) m = ToUpper(m);
  filters_.push_back({std::move(filter), std::move(methods)});
}

void Router::AddStaticFolder(std::string url_prefix, std::string folder) {
  static_folders_.emplace_back(std::move(url_prefix), std::move(folder));
  // A stable sort keeps folders with prefixes of equal length in the order added, so the earlier
  // one wins in StaticFolderFor.
  std::stable_sort(static_folders_.begin(), static_folders_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const std::pair<std::string, std::string>* Router::StaticFolderFor(std::string_view path,
                                                                   std::string_view* rest) const {
  for (const auto& entry : static_folders_) {
    if (UnderPrefix(path, entry.first, rest)) return &entry;
  }
  return nullptr;
}

bool Router::ServeStatic(Request& req, Response& res) const {
  if (req.Method() != "GET" && req.Method() != "HEAD") return false;
  std::string_view rest;
  if (const auto* entry = StaticFolderFor(req.Path(), &rest)) {
    const std::string& folder = entry->second;
    // Checked on the decoded path, before anything is joined to the folder.
    if (ContainsDotDot(req.Path())) {
      res.SendError(400, "invalid URL path");
      return true;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string file = folder;
    if (!rest.empty()) {
      auto [joined, err] = base::SafeJoin(folder, rest);
      if (err) {
        res.SendError(400, "invalid URL path");
        return true;
      }
      file = std::move(joined);
    }
    ServeFile(req, res, file);
    return true;
  }
  return false;
}

const Handler* Router::Find(const std::string& method, const std::string& path) const {
  auto it = routes_.find(std::make_pair(method, path));
  // HEAD falls back to the GET route only when no HEAD route exists, and before the mounted
  // handlers are tried.
  if (it == routes_.end() && method == "HEAD") {
    it = routes_.find(std::make_pair(std::string("GET"), path));
  }
  if (it != routes_.end()) return &it->second;
  auto mounted = mounted_.find(path);
  return mounted == mounted_.end() ? nullptr : &mounted->second;
}

bool Router::MayServe(const Request& head) const {
  std::string method = ToUpper(head.Method());
  std::string_view rest;
  if ((head.Method() == "GET" || head.Method() == "HEAD") && StaticFolderFor(head.Path(), &rest)) {
    return true;
  }
  for (const auto& entry : filters_) {
    // A filter with no declared methods may answer anything, so the head alone can never rule the
    // request out.
    if (entry.methods.empty()) return true;
    for (const auto& m : entry.methods) {
      if (m == method) return true;
    }
  }
  return Find(method, head.Path()) != nullptr;
}

void Router::ServeHTTP(Request& req, Response& res) const {
  if (ServeStatic(req, res)) return;
  for (const auto& entry : filters_) {
    if (entry.filter(req, res)) return;
  }
  if (const Handler* handler = Find(ToUpper(req.Method()), req.Path())) {
    (*handler)(req, res);
    return;
  }
  res.SendError(404, "404 page not found");
}

}  // namespace velmor::http
