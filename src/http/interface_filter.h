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
// to routing. The node's own folders (configuration, data, logs, store),
// given as private folders, are never served, whatever the views folder
// is: a file inside one answers 404.
//
// Thread-safety: the filter keeps no state; it may run on many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace velmor::http {

// The bundled interface folder, served when no views folder is set.
inline constexpr std::string_view kBundledViews = "web";

// The filter for the views folder `views_path` (kBundledViews when empty),
// taken relative to `app_dir` unless it is absolute. `private_dirs`
// (relative ones also taken from `app_dir`) are never served.
Filter InterfaceFileFilter(std::string app_dir, std::string views_path,
                           std::vector<std::string> private_dirs = {});

}  // namespace velmor::http
