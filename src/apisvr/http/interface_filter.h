// The filter that serves the browser interface's files.
//
// For a GET outside "/api" the views folder is joined with the raw request
// target (path and query as received). When the last element of the
// result holds a "." it names the file to serve; otherwise the answer is
// the single page "index.html", so every extension-less address such as
// "/loading" opens the interface. The file is served with ServeFile
// (content type, conditional and range requests, 404 when missing). A path
// with a ".." element, or a target that would lead out of the views
// folder, answers 400 "invalid URL path". Paths longer than three
// characters beginning with "/api", and methods other than GET, pass on
// to routing.
//
// Thread-safety: the filter keeps no state; it may run on many threads.
#pragma once

#include <string>

#include "apisvr/http/router.h"

namespace velmor::apisvr::http {

// The filter for the views folder `views_path`, taken relative to
// `app_dir` unless it is absolute.
Filter InterfaceFileFilter(std::string app_dir, std::string views_path);

}  // namespace velmor::apisvr::http
