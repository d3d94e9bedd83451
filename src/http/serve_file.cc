// ServeFile: files and folders on disk, with folder listings.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "http/content.h"
#include "http/ranges.h"
#include "http/url.h"

namespace velmor::http {

namespace fs = std::filesystem;

namespace {

// Returns a zero SysTime when the time cannot be read; otherwise converts the file clock to the
// system clock, truncated to SysTime's resolution.
SysTime ModTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return SysTime{};
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(t));
}

void NotFound(Response& res) {
  res.SendError(404, "404 page not found");
}

// A missing path, or a file used as a folder partway along the path, answers 404; denied access
// answers 403; every other error answers 500.
void AnswerOsError(Response& res, const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    NotFound(res);
  } else if (ec == std::errc::permission_denied) {
    res.SendError(403, "403 Forbidden");
  } else {
    res.SendError(500, "500 Internal Server Error");
  }
}

// A relative redirect, keeping the query.
void LocalRedirect(const Request& req, Response& res, std::string location) {
  // The query is carried over, so for "/docs?x=1" the Location becomes "docs/?x=1".
  if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
  res.Header().Set("Location", location);
  res.SetStatus(301);
}

// Strips trailing slashes but keeps a lone "/": "/a/b//" gives "b", while "/" or an empty path
// gives "/". A redirect to this name plus "/" stays inside the parent folder.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.empty() ? "/" : std::string(base);
}

void ListFolder(Response& res, const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // Reading stops at the first iteration error. An entry whose type cannot be read is listed as a
  // plain file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    if (it->is_directory(tec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) {
    res.SendError(500, "Error reading directory");
    return;
  }
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // A directory is escaped without its trailing slash, which is then added back, so the slash
    // itself is not percent-encoded.
    bool is_dir = name.back() == '/';
    std::string href = PathEscape(is_dir ? name.substr(0, name.size() - 1) : name);
    if (is_dir) href += "/";
    // "a:b" would read as a URL scheme.
    if (href.find(':') != std::string::npos) href = "./" + href;
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, HtmlEscape(name));
  }
  body += "</pre>\n";
  res.Header().Set("Content-Type", "text/html; charset=utf-8");
  res.SetStatus(200);
  res.SetBody(std::move(body));
}

}  // namespace

// A quick search skips paths with no "..". Otherwise the path is split on "/" or "\" and only a
// segment that is exactly ".." counts: "a/..b" is false, "a\..\b" is true.
bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  while (!path.empty()) {
    std::size_t sep = path.find_first_of("/\\");
    if (path.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return false;
}

void ServeFile(const Request& req, Response& res, const std::string& path) {
  // The request's URL path is checked, not the disk path given by the caller.
  if (ContainsDotDot(req.Path())) {
    res.SendError(400, "invalid URL path");
    return;
  }
  std::error_code ec;
  fs::path file(path);
  fs::file_status st = fs::status(file, ec);
  if (ec) {
    AnswerOsError(res, ec);
    return;
  }
  if (fs::is_directory(st)) {
    const std::string& url = req.Path();
    // A folder URL without a trailing slash is redirected first, so the relative links in its
    // listing resolve inside the folder.
    if (url.empty() || url.back() != '/') {
      LocalRedirect(req, res, LastElement(url) + "/");
      return;
    }
    fs::path index = file / "index.html";
    if (fs::is_regular_file(index, ec)) {
      file = index;
    } else {
      // The listing answers conditional requests using the folder's own modification time. When
      // CheckPreconditions reports done, nothing more is written.
      SysTime modtime = ModTime(file);
      res.Header().Set("Last-Modified", FormatHttpTime(modtime));
      Preconditions pre = CheckPreconditions(req, res, modtime);
      if (pre.done) return;
      ListFolder(res, file);
      return;
    }
  }
  auto [reader, err] = FileReader::Open(file.string());
  if (err) {
    AnswerOsError(res, std::error_code(errno, std::generic_category()));
    return;
  }
  // An index.html found for a folder is served under its own file name and modification time.
  ServeContent(req, res, file.filename().string(), ModTime(file), *reader);
}

}  // namespace velmor::http
