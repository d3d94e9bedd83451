/*
 * Dispatches each request through the static folders, then the filters, then an exact route for
 * the method, then a handler mounted for all methods, and answers 404 when none applies. The
 * configuration calls only fill the four containers, and ServeHTTP and ServeStatic only read them.
 * The static folders are re-sorted by prefix length on every add, so the first match ServeStatic
 * finds is the longest prefix.
 */
#include "apisvr/http/router.h"

#include <algorithm>

#include "apisvr/http/content.h"
#include "base/safe_path.h"

namespace velmor::apisvr::http {

namespace {

// Folds only ASCII a–z, so route keys and looked-up methods compare equal whatever letter case the
// caller used.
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
  // Trailing slashes of the prefix have just been stripped, except for a lone "/", so "/static/"
  // behaves as "/static".
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = path.substr(prefix.size());
  // A match must end at a slash boundary: "/static/a.css" gives rest "/a.css", "/static" gives an
  // empty rest, and "/staticx" fails. Prefix "/" matches every path that begins with a slash.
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

void Router::AddFilter(Filter filter) {
  filters_.push_back(std::move(filter));
}

void Router::AddStaticFolder(std::string url_prefix, std::string folder) {
  static_folders_.emplace_back(std::move(url_prefix), std::move(folder));
  // Sorting by length, longest first, makes ServeStatic try the most specific prefix first.
  // stable_sort keeps insertion order among prefixes of equal length.
  std::stable_sort(static_folders_.begin(), static_folders_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool Router::ServeStatic(Request& req, Response& res) const {
  // The method is compared as given, without ToUpper, unlike the route lookup in ServeHTTP.
  if (req.Method() != "GET" && req.Method() != "HEAD") return false;
  for (const auto& [prefix, folder] : static_folders_) {
    std::string_view rest;
    if (!UnderPrefix(req.Path(), prefix, &rest)) continue;
    // The whole request path is checked for "..", not only the part below the prefix.
    if (ContainsDotDot(req.Path())) {
      res.SendError(400, "invalid URL path");
      return true;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Leading slashes were removed from rest so SafeJoin gets a relative part. An empty rest
    // serves the folder path itself.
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

void Router::ServeHTTP(Request& req, Response& res) const {
  // A GET or HEAD under a mapped prefix is always answered here, so the filters never see it.
  if (ServeStatic(req, res)) return;
  for (const auto& filter : filters_) {
    if (filter(req, res)) return;
  }
  std::string method = ToUpper(req.Method());
  auto it = routes_.find(std::make_pair(method, req.Path()));
  // A HEAD with no route of its own falls back to the GET route of the same path. Mounted handlers
  // are tried only after both lookups fail.
  if (it == routes_.end() && method == "HEAD") {
    it = routes_.find(std::make_pair(std::string("GET"), req.Path()));
  }
  if (it != routes_.end()) {
    it->second(req, res);
    return;
  }
  auto mounted = mounted_.find(req.Path());
  if (mounted != mounted_.end()) {
    mounted->second(req, res);
    return;
  }
  res.SendError(404, "404 page not found");
}

}  // namespace velmor::apisvr::http
