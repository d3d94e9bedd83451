#include "http/interface_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/test_util.h"

namespace velmor::http {
namespace {

namespace fs = std::filesystem;

// An application folder laid out as the node's: the bundled interface in
// "web", the configuration in "conf", logs, store and uploads under "var".
class InterfaceFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("web/index.html", "<html>bundled</html>");
    Write("web/app.js", "app()");
    Write("conf/app.conf", "EmailSenderPassword = secret");
    Write("var/log/app.log", "log");
    Write("var/db_data/CURRENT", "MANIFEST-000001");
    Write("var/upload/0123456789abcdef0123456789abcdef01234567", "content");
  }
  void Write(const std::string& rel, const std::string& text) { dir_.Write(rel, text); }

  // GET `target` through the filter for `views_path`; the status and body.
  std::pair<int, std::string> Get(const std::string& views_path, const std::string& target) {
    Filter filter = InterfaceFileFilter(app_.string(), views_path, {"conf", "var"});
    auto [req, err] = Request::Make("GET", target);
    EXPECT_FALSE(err) << err.Text();
    Response res(nullptr, false);
    EXPECT_TRUE(filter(req, res)) << target;
    return {res.Status(), res.Body()};
  }

  base::testing::TempDir dir_;
  fs::path app_ = dir_.path();
};

TEST_F(InterfaceFilterTest, NodeFoldersAreNeverServedWhateverTheViewsFolder) {
  struct Case {
    std::string views;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      // No views folder: the bundled interface.
      {"", "/loading", 200, "<html>bundled</html>"},
      {"", "/app.js", 200, "app()"},
      // The application folder itself as the views folder.
      {".", "/web/app.js", 200, "app()"},
      {".", "/conf/app.conf", 404, nullptr},
      {".", "/var/log/app.log", 404, nullptr},
      {".", "/var/db_data/CURRENT", 404, nullptr},
      {".", "/var/upload/0123456789abcdef0123456789abcdef01234567", 404, nullptr},
      {".", "/./conf//app.conf", 404, nullptr},
      {"./", "/conf/app.conf", 404, nullptr},
      // A views folder inside the node's folders serves nothing of them.
      {"var", "/log/app.log", 404, nullptr},
      {"conf", "/app.conf", 404, nullptr},
      {(app_ / "conf").string(), "/app.conf", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.views + " " + c.target);
    auto [status, body] = Get(c.views, c.target);
    EXPECT_EQ(status, c.status);
    if (c.body != nullptr) EXPECT_EQ(body, c.body);
    EXPECT_EQ(body.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::http
