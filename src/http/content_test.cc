/*
 * Tests range parsing, HTTP date parsing, and ServeContent's statuses, headers and bodies over
 * in-memory content. StringReader is a ReadSeeker over a string that can be made to fail every
 * read from a chosen position on. MakeRequest builds a request for "/f.txt" with the given
 * headers. Each ServeContent test answers into a Response and checks its status, headers and body.
 * The read-failure test checks instead what was committed and streamed.
 */
#include "http/content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/ranges.h"

namespace velmor::http {
namespace {

// In-memory content; optionally fails reads past `fail_at`.
class StringReader : public ReadSeeker {
 public:
  // fail_at of -1 never fails; otherwise each read at or past that position answers "disk gone".
  explicit StringReader(std::string data, std::int64_t fail_at = -1)
      : data_(std::move(data)), fail_at_(fail_at) {}
  std::pair<std::size_t, base::Error> Read(char* buf, std::size_t size) override {
    if (fail_at_ >= 0 && pos_ >= fail_at_) return {0, base::Error("disk gone")};
    std::size_t n = std::min<std::size_t>(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += static_cast<std::int64_t>(n);
    return {n, {}};
  }
  std::pair<std::int64_t, base::Error> Seek(std::int64_t off, Whence whence) override {
    std::int64_t base = whence == Whence::kStart     ? 0
                        : whence == Whence::kCurrent ? pos_
                                                     : static_cast<std::int64_t>(data_.size());
    if (base + off < 0) return {0, base::Error("negative position")};
    pos_ = base + off;
    return {pos_, {}};
  }

 private:
  std::string data_;
  std::int64_t fail_at_;
  std::int64_t pos_ = 0;
};

// Headers are added with Add, so repeated names keep every value.
Request MakeRequest(const std::string& method, std::vector<std::pair<std::string, std::string>> h) {
  auto [req, err] = Request::Make(method, "/f.txt");
  for (auto& [k, v] : h) req.MutableHeader().Add(k, v);
  return std::move(req);
}

TEST(RangeTest, ParsesRangeSets) {
  struct Case {
    std::string value;
    std::int64_t size;
    std::vector<ByteRange> want;
    std::string error;
  };
  const std::string kInvalid = "invalid range";
  const std::string kNone(kNoOverlap);
  // ByteRange is {start, length}. A suffix "-10" on 100 bytes gives {90, 10}, and "-200" clamps to
  // all 100. In "95-200" the end is clamped, giving {95, 5}. Empty elements and spaces are
  // skipped. "100-,0-1" drops the unsatisfiable element but keeps the other, while "100-", "-0" or
  // any range on empty content alone is the no-overlap error. A reversed or non-numeric spec is
  // invalid.
  const Case cases[] = {
      {"", 100, {}, ""},
      {"bytes=0-9", 100, {{0, 10}}, ""},
      {"bytes=90-", 100, {{90, 10}}, ""},
      {"bytes=-10", 100, {{90, 10}}, ""},
      {"bytes=-200", 100, {{0, 100}}, ""},
      {"bytes=95-200", 100, {{95, 5}}, ""},
      {"bytes=0-0, -1", 100, {{0, 1}, {99, 1}}, ""},
      {"bytes=0-1,,  ,2-3", 100, {{0, 2}, {2, 2}}, ""},
      {"bytes=100-,0-1", 100, {{0, 2}}, ""},
      {"bytes=100-", 100, {}, kNone},
      {"bytes=-0", 100, {}, kNone},
      {"bytes=0-", 0, {}, kNone},
      {"bytes=5-2", 100, {}, kInvalid},
      {"bits=0-1", 100, {}, kInvalid},
      {"bytes=a-b", 100, {}, kInvalid},
      {"bytes=+1-2", 100, {}, kInvalid},
      {"bytes=1", 100, {}, kInvalid},
      {"bytes=-", 100, {}, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [ranges, err] = ParseRange(c.value, c.size);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(ranges, c.want);
  }
}

// The three accepted forms are the IMF-fixdate, RFC 850 and asctime formats; a zone other than GMT
// and an impossible day are rejected, and formatting always uses the first form.
TEST(HttpTimeTest, ParsesTheThreeFormsAndFormatsTheFirst) {
  auto want = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto t = ParseHttpTime(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, want);
  }
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT", "yesterday"}) {
    EXPECT_FALSE(ParseHttpTime(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatHttpTime(want), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Conditional requests against content with ETag "v1" modified at kModTime.
TEST(ServeContentTest, ConditionalRequests) {
  const SysTime kModTime = std::chrono::system_clock::from_time_t(1700000000);
  const std::string at = FormatHttpTime(kModTime);
  const std::string before = FormatHttpTime(kModTime - std::chrono::seconds(1));
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The ETag compares weakly for If-None-Match but strongly for If-Match and If-Range, so a W/ tag
  // matches only the first. If-None-Match on POST gives 412 instead of 304, and its presence makes
  // If-Modified-Since ignored. Dates compare in whole seconds. A Range on POST is ignored, and
  // "bytes=50-" on ten bytes is unsatisfiable.
  const Case cases[] = {
      {"plain", "GET", {}, 200},
      {"if-none-match same", "GET", {{"If-None-Match", "\"v1\""}}, 304},
      {"if-none-match weak form", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"if-none-match in list", "GET", {{"If-None-Match", "\"x\", \"v1\""}}, 304},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"if-none-match other", "GET", {{"If-None-Match", "\"v2\""}}, 200},
      {"if-none-match on POST", "POST", {{"If-None-Match", "\"v1\""}}, 412},
      {"if-none-match beats if-modified-since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", at}},
       200},
      {"if-match same", "GET", {{"If-Match", "\"v1\""}}, 200},
      {"if-match weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, 412},
      {"if-match other", "GET", {{"If-Match", "\"v2\""}}, 412},
      {"if-modified-since same second", "GET", {{"If-Modified-Since", at}}, 304},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", before}}, 200},
      {"if-modified-since garbage", "GET", {{"If-Modified-Since", "soon"}}, 200},
      {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", before}}, 412},
      {"if-unmodified-since same", "GET", {{"If-Unmodified-Since", at}}, 200},
      {"range", "GET", {{"Range", "bytes=0-0"}}, 206},
      {"if-range etag matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206},
      {"if-range etag stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200},
      {"if-range weak etag", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}, 200},
      {"if-range date matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", at}}, 206},
      {"if-range date stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", before}}, 200},
      {"range ignored on POST", "POST", {{"Range", "bytes=0-0"}}, 200},
      {"unsatisfiable", "GET", {{"Range", "bytes=50-"}}, 416},
      {"malformed range", "GET", {{"Range", "bytes=x"}}, 416},
  };
  // Each case uses a fresh Response with ETag "v1" and fresh ten-byte content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MakeRequest(c.method, c.headers);
    Response res;
    res.Header().Set("ETag", "\"v1\"");
    StringReader content("0123456789");
    ServeContent(req, res, "f.txt", kModTime, content);
    EXPECT_EQ(res.Status(), c.status);
    if (c.status == 304) {
      EXPECT_FALSE(res.Header().Has("Content-Type"));
      EXPECT_FALSE(res.Header().Has("Last-Modified"));  // an ETag was sent
      EXPECT_EQ(res.Body(), "");
    }
    if (c.status == 416 && std::string(c.name) == "unsatisfiable") {
      EXPECT_EQ(res.Header().Get("Content-Range"), "bytes */10");
    }
  }
}

// "-3" on ten bytes is 7-9. Each part carries the type from ".txt". The body must equal the
// announced Content-Length, which proves the precomputed size.
TEST(ServeContentTest, SeveralRangesMakeAMultipartBodyOfTheAnnouncedLength) {
  Request req = MakeRequest("GET", {{"Range", "bytes=0-1,-3"}});
  Response res;
  StringReader content("0123456789");
  ServeContent(req, res, "f.txt", SysTime{}, content);
  ASSERT_EQ(res.Status(), 206);
  std::string type = res.Header().Get("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(res.Body(), "--" + b +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            b +
                            "\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n789\r\n--" +
                            b + "--\r\n");
  EXPECT_EQ(res.Header().Get("Content-Length"), std::to_string(res.Body().size()));
  EXPECT_FALSE(res.Header().Has("Last-Modified"));  // no modification time given
}

// The two ranges sum to 20 bytes, more than the 10 there are, so the whole content is sent with
// 200.
TEST(ServeContentTest, OverlappingRangesLargerThanTheContentServeItWhole) {
  Request req = MakeRequest("GET", {{"Range", "bytes=0-9,0-9"}});
  Response res;
  StringReader content("0123456789");
  ServeContent(req, res, "f.txt", SysTime{}, content);
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Body(), "0123456789");
}

TEST(ServeContentTest, ContentTypeFromExtensionCallerOrSniffing) {
  struct Case {
    std::string name, preset, data, want;
  };
  // The extension match ignores case ("a.HTML"). Files without an extension are sniffed, and a
  // preset type overrides both.
  const Case cases[] = {
      {"a.HTML", "", "x", "text/html; charset=utf-8"},
      {"a.js", "", "x", "text/javascript; charset=utf-8"},
      {"noext", "", "plain words\n", "text/plain; charset=utf-8"},
      {"noext", "", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"a.txt", "application/octet-stream", "x", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.preset);
    Request req = MakeRequest("GET", {});
    Response res;
    if (!c.preset.empty()) res.Header().Set("Content-Type", c.preset);
    StringReader content(c.data);
    ServeContent(req, res, c.name, SysTime{}, content);
    EXPECT_EQ(res.Header().Get("Content-Type"), c.want);
    EXPECT_EQ(res.Body(), c.data);  // sniffing rewinds before serving
  }
}

TEST(ServeContentTest, ReadFailureCutsTheAnswerShort) {
  Request req = MakeRequest("GET", {});
  Response res;
  // Longer than one copy piece, failing after the first.
  StringReader content(std::string(1000000, 'a'), 400000);
  ServeContent(req, res, "f.bin", SysTime{}, content);
  ASSERT_TRUE(res.Committed());
  EXPECT_EQ(res.DeclaredLength(), 1000000u);
  EXPECT_LT(res.Streamed(), 1000000u);  // the server closes such a connection
}

// HEAD still announces the full Content-Length of 10, but ServeContent returns after committing
// the head, so no body is written.
TEST(ServeContentTest, HeadSendsHeadersOnly) {
  Request req = MakeRequest("HEAD", {});
  Response res(nullptr, true);
  StringReader content("0123456789");
  ServeContent(req, res, "f.txt", SysTime{}, content);
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Header().Get("Content-Length"), "10");
  EXPECT_EQ(res.Body(), "");
}

}  // namespace
}  // namespace velmor::http
