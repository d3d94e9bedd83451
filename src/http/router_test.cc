/*
 * Tests the routing order on a temporary application folder: static folders before the interface
 * filter, then per-method routes and the all-method handler. MayServe is checked against every
 * answer routed through Serve. Further tests cover validators and 304, the folder listing's
 * escaping and redirect, and a filter that stops routing. The rest cover request decoding and the
 * JSON encoder.
 */
#include "http/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/test_util.h"
#include "http/interface_filter.h"

namespace velmor::http {
namespace {

namespace fs = std::filesystem;

// An application folder with a views folder, a static folder and a file
// outside both that nothing may serve.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("views/index.html", "<html>index</html>");
    Write("views/js/app.js", "app()");
    Write("views/a.b/c", "inside a dotted folder");
    Write("static/s.css", "body{}");
    Write("static/sub/x.txt", "x");
    Write("secret.txt", "secret");
    router_.AddStaticFolder("/static", (app_ / "static").string());
    // The interface filter declares only GET, so POST and HEAD to its paths reach the routes and
    // fall to 404.
    router_.AddFilter(InterfaceFileFilter(app_.string(), "views"), {"GET"});
    router_.Route("get", "/api/file", [](Request&, Response& res) { res.SetBody("download"); });
    router_.Route("get", "/api/file/chunk/upload",
                  [](Request&, Response& res) { res.SetBody("GetUploadedChunks"); });
    router_.Route("post", "/api/file/chunk/upload",
                  [](Request&, Response& res) { res.SetBody("UploadChunk"); });
    router_.Handle("/api/wsrpc",
                   [](Request& req, Response& res) { res.SetBody("rpc " + req.Method()); });
  }
  void Write(const std::string& rel, const std::string& text) { dir_.Write(rel, text); }

  Response Serve(const std::string& method, const std::string& target) {
    auto [req, err] = Request::Make(method, target);
    EXPECT_FALSE(err) << err.Text();
    // With no sink the answer stays buffered, so Status and Body hold all of it; the HEAD flag is
    // passed as the server would pass it.
    Response res(nullptr, method == "HEAD");
    router_.ServeHTTP(req, res);
    // What the server refuses from the head alone, routing refuses too.
    if (!router_.MayServe(req)) EXPECT_EQ(res.Status(), 404) << method << " " << target;
    return res;
  }

  base::testing::TempDir dir_;
  // Initialised from dir_, which is declared before it, so the temporary folder exists when its
  // path is copied.
  fs::path app_ = dir_.path();
  Router router_;
};

TEST_F(RouterTest, RoutesAndInterfaceFiles) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix of the expected body
  };
  // Each case compares only a prefix of the body, so a listing needs just its first tag, and an
  // empty expected body, as for the 301, checks nothing of the body.
  const Case cases[] = {
      // The interface's single page for every extension-less address.
      {"GET", "/", 200, "<html>index</html>"},
      {"GET", "/loading", 200, "<html>index</html>"},
      {"GET", "/some/deep/page", 200, "<html>index</html>"},
      {"GET", "/loading?abc", 200, "<html>index</html>"},
      {"get", "/loading", 200, "<html>index</html>"},
      {"GET", "/ap", 200, "<html>index</html>"},
      // A "." in the last element of the raw target names a file.
      {"GET", "/js/app.js", 200, "app()"},
      {"GET", "/loading?a.b", 404, "404 page not found"},
      {"GET", "/missing.png", 404, "404 page not found"},
      {"GET", "/a.b/c", 200, "<html>index</html>"},
      // ".." is refused, also when escaped or hidden in the query.
      {"GET", "/js/../index.html", 400, "invalid URL path"},
      {"GET", "/%2e%2e/secret.txt", 400, "invalid URL path"},
      {"GET", "/x?/../../secret.txt", 400, "invalid URL path"},
      {"GET", "/x?/..\\..\\secret.txt", 400, "invalid URL path"},
      // Paths under /api and other methods pass the filter.
      {"GET", "/api/unknown", 404, "404 page not found"},
      {"GET", "/api", 404, "404 page not found"},
      {"GET", "/apifoo", 404, "404 page not found"},
      {"POST", "/loading", 404, "404 page not found"},
      {"HEAD", "/index.html", 404, "404 page not found"},
      // Routes per method; HEAD answers like GET.
      {"GET", "/api/file", 200, "download"},
      {"POST", "/api/file", 404, "404 page not found"},
      {"GET", "/api/file/chunk/upload", 200, "GetUploadedChunks"},
      {"POST", "/api/file/chunk/upload", 200, "UploadChunk"},
      {"DELETE", "/api/file/chunk/upload", 404, "404 page not found"},
      {"HEAD", "/api/file", 200, "download"},
      // The RPC endpoint takes every method.
      {"POST", "/api/wsrpc", 200, "rpc POST"},
      {"OPTIONS", "/api/wsrpc", 200, "rpc OPTIONS"},
      {"GET", "/api/wsrpc", 200, "rpc GET"},
      // Static folders come before the filter.
      {"GET", "/static/s.css", 200, "body{}"},
      {"GET", "/static/sub/", 200, "<!doctype html>"},
      {"GET", "/static/sub", 301, ""},
      {"GET", "/static/nope.css", 404, "404 page not found"},
      {"GET", "/static/../secret.txt", 400, "invalid URL path"},
      {"POST", "/static/s.css", 404, "404 page not found"},
      {"GET", "/staticx", 200, "<html>index</html>"},
  };
  for (const auto& c : cases) {
    // Labels each failure with its method and target, since all cases share one loop.
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.Status(), c.status);
    // substr takes at most the actual length, so a body shorter than the expected prefix fails the
    // comparison instead of throwing.
    EXPECT_EQ(res.Body().substr(0, c.body.size()), c.body);
  }
}

// The server asks MayServe before reading a body: only requests that no
// folder, filter or route could take are refused.
TEST_F(RouterTest, MayServeFromTheHeadAlone) {
  struct Case {
    const char* method;
    const char* target;
    bool want;
  };
  // "post" passes because Route and MayServe both upper-case the method; POST to "/loading" is
  // false because the filter declares only GET.
  const Case cases[] = {
      {"POST", "/api/wsrpc", true},          {"PUT", "/api/wsrpc", true},
      {"POST", "/api/file/chunk/upload", true}, {"post", "/api/file/chunk/upload", true},
      {"POST", "/api/file", false},          {"POST", "/api/nothing", false},
      {"POST", "/loading", false},           {"PUT", "/static/s.css", false},
      {"GET", "/anything", true},            {"HEAD", "/static/s.css", true},
      {"HEAD", "/api/file", true},           {"DELETE", "/api/file/chunk/upload", false},
  };
  for (const auto& c : cases) {
    auto [req, err] = Request::Make(c.method, c.target);
    EXPECT_EQ(router_.MayServe(req), c.want) << c.method << " " << c.target;
  }
  // The only filter declares no methods, so this router may serve any request even though the
  // filter never answers.
  Router open;
  open.AddFilter([](Request&, Response&) { return false; });  // may answer anything
  auto [req, err] = Request::Make("POST", "/nothing");
  EXPECT_TRUE(open.MayServe(req));
}

TEST_F(RouterTest, InterfaceFilesCarryTypeAndValidators) {
  Response res = Serve("GET", "/js/app.js");
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.Header().Get("Accept-Ranges"), "bytes");
  std::string modified = res.Header().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  auto [req, err] = Request::Make("GET", "/js/app.js");
  // The Last-Modified value sent back as If-Modified-Since makes the same request answer 304.
  req.MutableHeader().Set("If-Modified-Since", modified);
  Response again;
  router_.ServeHTTP(req, again);
  EXPECT_EQ(again.Status(), 304);
}

TEST_F(RouterTest, FolderListingNamesEntriesSafely) {
  // A name with "<" and ">" checks HTML escaping in the text and percent-escaping in the href.
  // "a:b" checks the "./" prefix, without which the href would parse as a URL with scheme "a".
  Write("static/list/<b>.txt", "");
  Write("static/list/a:b", "");
  fs::create_directories(app_ / "static/list/dir");
  Response res = Serve("GET", "/static/list/");
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.Body().find("<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>"), std::string::npos)
      << res.Body();
  EXPECT_NE(res.Body().find("<a href=\"./a:b\">a:b</a>"), std::string::npos);
  EXPECT_NE(res.Body().find("<a href=\"dir/\">dir/</a>"), std::string::npos);
  // A folder path without a trailing slash redirects to its slash form, relative to its last
  // element, with the query kept.
  Response redirect = Serve("GET", "/static/list?x=1");
  EXPECT_EQ(redirect.Status(), 301);
  EXPECT_EQ(redirect.Header().Get("Location"), "list/?x=1");
}

TEST_F(RouterTest, FilterThatAnswersStopsRouting) {
  Router router;
  int reached = 0;
  // The filter answers only when deny is "1"; returning false lets the route run, so reached
  // counts only allowed requests.
  router.AddFilter([](Request& req, Response& res) {
    if (req.Query("deny") != "1") return false;
    res.SendError(403, "denied");
    return true;
  });
  router.Route("GET", "/x", [&](Request&, Response&) { reached++; });
  auto [denied, e1] = Request::Make("GET", "/x?deny=1");
  Response r1;
  router.ServeHTTP(denied, r1);
  EXPECT_EQ(r1.Status(), 403);
  EXPECT_EQ(reached, 0);
  auto [allowed, e2] = Request::Make("GET", "/x?deny=0");
  Response r2;
  router.ServeHTTP(allowed, r2);
  EXPECT_EQ(reached, 1);
}

TEST(RequestTest, DecodesPathQueryAndForms) {
  // The target has a repeated key, a "+", a malformed escape and a bare key. Query gives the first
  // x, "+" becomes a space, "bad" is dropped as a malformed pair, and "e" is still present.
  auto [req, err] = Request::Make("POST", "/a%20b/c?x=1&y=%C3%A9+z&x=2&bad=%zz&e");
  ASSERT_FALSE(err);
  EXPECT_EQ(req.Path(), "/a b/c");
  EXPECT_EQ(req.RawUri(), "/a%20b/c?x=1&y=%C3%A9+z&x=2&bad=%zz&e");
  EXPECT_EQ(req.Query("x"), "1");
  EXPECT_EQ(req.Query("y"), "\xC3\xA9 z");
  EXPECT_FALSE(req.HasQuery("bad"));
  EXPECT_TRUE(req.HasQuery("e"));
  // Set before SetBody, which reads Content-Type to decide on parsing; the body's x then shadows
  // the query's x, while y still comes from the query.
  req.MutableHeader().Set("Content-Type", "application/x-www-form-urlencoded");
  req.SetBody("x=body");
  EXPECT_EQ(req.FormValue("x"), "body");
  EXPECT_EQ(req.FormValue("y"), "\xC3\xA9 z");

  // A malformed escape fails Make when it is in the path, unlike one in the query.
  auto [bad, berr] = Request::Make("GET", "/%zz");
  EXPECT_TRUE(berr);
}

TEST(ResponseTest, JsonIndentedOrCompactAndEncodingFailure) {
  // ordered_json keeps keys in insertion order, which the exact body strings below depend on.
  nlohmann::ordered_json v;
  v["AllReady"] = false;
  v["ReadyParts"] = nullptr;
  v["NumParts"] = 4;
  Response pretty;
  EXPECT_FALSE(pretty.Json(v, false));
  EXPECT_EQ(pretty.Body(),
            "{\n  \"AllReady\": false,\n  \"ReadyParts\": null,\n  \"NumParts\": 4\n}");
  EXPECT_EQ(pretty.Header().Get("Content-Type"), "application/json; charset=utf-8");
  Response compact;
  compact.Json(v, true);
  EXPECT_EQ(compact.Body(), "{\"AllReady\":false,\"ReadyParts\":null,\"NumParts\":4}");
  Response broken;
  // The lone byte 0xff is not valid UTF-8, so dump throws and Json answers 500 with an error.
  EXPECT_TRUE(broken.Json(nlohmann::ordered_json("\xff"), true));
  EXPECT_EQ(broken.Status(), 500);
}

}  // namespace
}  // namespace velmor::http
