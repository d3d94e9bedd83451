// Router: decides which code answers a request.
//
// Order for every request: the static folders (GET and HEAD whose path
// lies under a mapped URL prefix, longest prefix first, served from disk
// with folder listings); then the filters in the order added (a filter
// that answered stops everything after it); then the routes of the exact
// path: a route for the request's method (HEAD falls back to GET), else a
// handler mounted for all methods; else 404 "404 page not found".
//
// MayServe answers from a request's head alone whether anything but that
// 404 could answer it, so the server can refuse a body no one would read.
// It relies on the methods each filter declares it may answer.
//
// Thread-safety: configure the router before the server starts; ServeHTTP
// may then run on any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace velmor::http {

// Answers a request; runs on a task of its own and may block.
using Handler = std::function<void(Request&, Response&)>;
// Runs before routing; answers true when it wrote the answer, which ends
// the request's routing.
using Filter = std::function<bool(Request&, Response&)>;

class Router {
 public:
  // Mounts `handler` at exactly `path` for every method.
  void Handle(std::string path, Handler handler);
  // Binds `handler` to `method` (any letter case, e.g. "get" or "POST") at
  // exactly `path`. A later binding of the same pair replaces the earlier.
  void Route(std::string_view method, std::string path, Handler handler);
  // Adds a filter that runs before routing. `methods` lists every method
  // (any letter case) the filter may answer; empty means any method.
  void AddFilter(Filter filter, std::vector<std::string> methods = {});
  // Serves files under `folder` for paths beginning with `url_prefix`
  // ("/static" covers "/static" and "/static/..."), with folder listings.
  void AddStaticFolder(std::string url_prefix, std::string folder);

  // Answers `request` as described above.
  void ServeHTTP(Request& request, Response& response) const;
  // False only when ServeHTTP would answer `head` with 404 whatever its
  // body: no static folder, filter or handler takes its method and path.
  bool MayServe(const Request& head) const;

 private:
  struct FilterEntry {
    Filter filter;
    std::vector<std::string> methods;  // upper case; empty: any
  };

  bool ServeStatic(Request& request, Response& response) const;
  // The static folder and rest of the path for `path`, if any.
  const std::pair<std::string, std::string>* StaticFolderFor(std::string_view path,
                                                             std::string_view* rest) const;
  // The route or mounted handler for `method` (upper case) and `path`, or nullptr.
  const Handler* Find(const std::string& method, const std::string& path) const;

  std::map<std::string, Handler, std::less<>> mounted_;
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> routes_;  // (method, path)
  std::vector<FilterEntry> filters_;
  std::vector<std::pair<std::string, std::string>> static_folders_;  // longest prefix first
};

}  // namespace velmor::http
