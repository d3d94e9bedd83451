// Router: decides which code answers a request.
//
// Order for every request: the static folders (GET and HEAD whose path
// lies under a mapped URL prefix, longest prefix first, served from disk
// with folder listings); then the filters in the order added (a filter
// that answered stops everything after it); then the routes of the exact
// path: a route for the request's method (HEAD falls back to GET), else a
// handler mounted for all methods; else 404 "404 page not found".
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

#include "apisvr/http/request.h"
#include "apisvr/http/response.h"

namespace velmor::apisvr::http {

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
  // Adds a filter that runs before routing.
  void AddFilter(Filter filter);
  // Serves files under `folder` for paths beginning with `url_prefix`
  // ("/static" covers "/static" and "/static/..."), with folder listings.
  void AddStaticFolder(std::string url_prefix, std::string folder);

  // Answers `request` as described above.
  void ServeHTTP(Request& request, Response& response) const;

 private:
  bool ServeStatic(Request& request, Response& response) const;

  std::map<std::string, Handler, std::less<>> mounted_;
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> routes_;  // (method, path)
  std::vector<Filter> filters_;
  std::vector<std::pair<std::string, std::string>> static_folders_;  // longest prefix first
};

}  // namespace velmor::apisvr::http
