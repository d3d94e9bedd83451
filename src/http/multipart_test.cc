/*
 * Tests for the streaming multipart parser, the one-shot ParseMultipartForm and ParseMediaType.
 * Bodies are built with the fixed boundary "XyZ" by Body, and ParsePieces replays them through a
 * parser in fixed-size pieces, so each expectation is checked against delimiters split at every
 * offset. The cases cover what a form yields, the exact error texts, whether LimitExceeded is set,
 * spooling file parts to a temporary folder, and removal of spooled files once the form is gone.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/test_util.h"

namespace velmor::http {
namespace {

using namespace std::string_literals;

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// Each part is opened with "--XyZ\r\n" and followed by "\r\n", and that CRLF with the next "--XyZ"
// makes the delimiter; e.g. Body({"p"}) gives "--XyZ\r\np\r\n--XyZ--\r\n". With close false the
// closing line is left out, so the body ends inside the last part.
std::string Body(std::vector<std::string> parts, bool close = true) {
  std::string body;
  for (const auto& p : parts) body += "--XyZ\r\n" + p + "\r\n";
  if (close) body += "--XyZ--\r\n";
  return body;
}

// Feeds `body` in pieces of `piece` bytes so boundaries fall at every offset.
std::pair<MultipartForm, base::Error> ParsePieces(const std::string& body, std::size_t piece,
                                                  MultipartLimits limits = {}) {
  MultipartParser parser(std::string("XyZ"), limits);
  for (std::size_t i = 0; i < body.size(); i += piece) {
    // substr clamps at the end, so the last piece may be shorter: pieces of 7 over a 10-byte body
    // feed 7 bytes, then 3.
    if (auto err = parser.Feed(std::string_view(body).substr(i, piece))) return {{}, err};
  }
  if (auto err = parser.Finish()) return {{}, err};
  return {parser.TakeForm(), {}};
}

TEST(MultipartTest, ParsesFieldsAndFilesWhateverTheReadSizes) {
  // The s suffix keeps the embedded NUL. The content holds a cut-short delimiter ("\r\n--Xy") and
  // a full "\r\n--XyZ" followed by another 'Z', and both must come back as content.
  std::string file_bytes = "\r\n--Xy not a boundary\r\n--XyZZ\0bin"s;
  std::string body =
      "preamble to ignore\r\n" +
      Body({"Content-Disposition: form-data; name=\"token\"\r\n\r\nabc",
            "Content-Disposition: form-data; name=\"empty\"\r\n\r\n",
            "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                file_bytes,
            "Content-Type: text/plain\r\n\r\nno name: skipped"}) +
      "epilogue";
  // 100000 is larger than the body, so that run feeds everything in one call.
  for (std::size_t piece : {1, 2, 5, 7, 64, 100000}) {
    SCOPED_TRACE(piece);
    auto [form, err] = ParsePieces(body, piece);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(form.Value("token"), "abc");
    EXPECT_TRUE(form.HasValue("empty"));
    EXPECT_EQ(form.Value("empty"), "");
    const FormPart* file = form.File("file");
    ASSERT_NE(file, nullptr);
    // The quoted value unescapes to a backslash path, and only its last element is kept.
    EXPECT_EQ(file->filename, "blob");
    // No spool folder was given, so even the file part's bytes stay in memory.
    EXPECT_EQ(file->content, file_bytes);
    EXPECT_EQ(file->ContentType(), "application/octet-stream");
    // Three, not four: the part without Content-Disposition has no name and is dropped; the
    // preamble and epilogue add no parts either.
    EXPECT_EQ(form.Parts().size(), 3u);
  }
}

TEST(MultipartTest, BoundaryAtStartWithoutPreamble) {
  auto [form, err] =
      ParseMultipartForm(kType, Body({"Content-Disposition: form-data; name=a\r\n\r\n1"}), {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(form.Value("a"), "1");
}

TEST(MultipartTest, RefusesMalformedBodies) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string error;
    bool limit;
  };
  MultipartLimits limits;
  // The limits are tightened so that tiny bodies break them: a 9-byte part is over 8, and a third
  // part is over 2.
  limits.max_part_bytes = 8;
  limits.max_parts = 2;
  limits.max_header_bytes = 64;
  std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const Case cases[] = {
      {"no boundary", "multipart/form-data", Body({disp + "x"}), "multipart: missing boundary",
       false},
      {"empty boundary", "multipart/form-data; boundary=\"\"", Body({disp + "x"}),
       "multipart: missing boundary", false},
      {"truncated part", std::string(kType), "--XyZ\r\n" + disp + "half a part",
       "multipart: unexpected end of body", false},
      {"no closing boundary", std::string(kType), Body({disp + "x"}, false),
       "multipart: unexpected end of body", false},
      {"empty body", std::string(kType), "", "multipart: unexpected end of body", false},
      {"header without colon", std::string(kType), Body({"Content-Disposition form-data\r\n\r\nx"}),
       "multipart: malformed part header line", false},
      {"junk after boundary", std::string(kType), "--XyZ junk\r\n" + disp + "x\r\n--XyZ--",
       "multipart: malformed boundary line", false},
      {"part over limit", std::string(kType), Body({disp + "123456789"}),
       "multipart: part too large", true},
      {"too many parts", std::string(kType), Body({disp + "1", disp + "2", disp + "3"}),
       "multipart: too many parts", true},
      {"huge header", std::string(kType),
       Body({"Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n\r\nx"}),
       "multipart: part headers too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [form, err] = ParseMultipartForm(c.content_type, c.body, limits);
    EXPECT_EQ(err.Text(), c.error);
    // Only bodies using the "XyZ" boundary can be replayed through a parser built with it; the
    // boundary cases fail before any parser exists.
    if (c.content_type == kType) {
      // Byte by byte as well: the failure must not depend on read sizes.
      MultipartParser parser("XyZ", limits);
      base::Error ferr;
      for (std::size_t i = 0; i < c.body.size() && !ferr; i++)
        ferr = parser.Feed(c.body.substr(i, 1));
      if (!ferr) ferr = parser.Finish();
      EXPECT_EQ(ferr.Text(), c.error);
      EXPECT_EQ(parser.LimitExceeded(), c.limit);
    }
  }
}

TEST(MultipartTest, WholeFormLimitCountsEveryByte) {
  MultipartLimits limits;
  // Exactly 10 bytes are accepted and the 11th is refused, although none of them has reached a
  // part yet.
  limits.max_form_bytes = 10;
  MultipartParser parser("XyZ", limits);
  EXPECT_FALSE(parser.Feed("0123456789"));
  EXPECT_EQ(parser.Feed("x").Text(), "multipart: form too large");
  EXPECT_TRUE(parser.LimitExceeded());
}

// A limit must give the same answer however the body arrives in pieces.
TEST(MultipartTest, LimitsDoNotDependOnPieceSizes) {
  struct Case {
    const char* what;
    std::string body;
    MultipartLimits limits;
    bool want_ok;
  };
  MultipartLimits small_part;
  small_part.max_part_bytes = 64;
  MultipartLimits small_headers;
  small_headers.max_header_bytes = 96;
  // The fixed text is 49 bytes, so 46 padding bytes make 95, one under the 96-byte limit.
  std::string headers_95 = "Content-Disposition: form-data; name=\"f\"\r\nX-Pad: " +
                           std::string(95 - 49, 'p');  // a 95-byte header block
  const Case cases[] = {
      {"skipped part over the part limit", Body({"X-Note: no disposition\r\n\r\n" + std::string(100, 'a')}),
       small_part, false},
      {"header block just inside the limit", Body({headers_95 + "\r\n\r\nv"}), small_headers, true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 6, 1000}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      auto [form, err] = ParsePieces(c.body, piece, c.limits);
      EXPECT_EQ(err.Ok(), c.want_ok) << err.Text();
    }
  }
}

// With a spool folder, file parts go to disk as they arrive: memory holds
// only fields and the bytes that may begin a boundary. A part's file goes
// when the part is dropped, unless it was moved away.
TEST(MultipartTest, FilePartsSpoolToDisk) {
  namespace fs = std::filesystem;
  base::testing::TempDir spool("velmor-spool-");
  const fs::path& dir = spool.path();
  // A lone '\r' inside the file makes the parser hold back bytes that might begin a delimiter,
  // then release them as content.
  std::string big(300000, 'x');
  big[1234] = '\r';
  std::string body = Body({"Content-Disposition: form-data; name=\"token\"\r\n\r\nabc",
                           "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                               big,
                           "Content-Disposition: form-data; name=\"other\"; filename=\"b.bin\"\r\n\r\nb"});
  {
    MultipartParser parser("XyZ", {}, dir.string());
    std::size_t most_held = 0;
    // MemoryHeld is sampled after every 4096-byte piece, so the peak includes bytes held back at
    // piece ends.
    for (std::size_t i = 0; i < body.size(); i += 4096) {
      ASSERT_FALSE(parser.Feed(std::string_view(body).substr(i, 4096)));
      most_held = std::max(most_held, parser.MemoryHeld());
    }
    ASSERT_FALSE(parser.Finish());
    // The peak stays under two pieces, although the file part alone is 300000 bytes, so its
    // content went to disk.
    EXPECT_LT(most_held, 8192u);
    MultipartForm form = parser.TakeForm();
    EXPECT_EQ(form.Value("token"), "abc");
    const FormPart* file = form.File("file");
    ASSERT_TRUE(file && file->file);
    // Spooled content is left empty; size still reports the byte count on disk.
    EXPECT_EQ(file->content, "");
    EXPECT_EQ(file->size, big.size());
    EXPECT_EQ(file->file->ReadAll().first, big);
    fs::path moved = dir / "kept.bin";
    ASSERT_FALSE(form.File("other")->file->MoveTo(moved.string()));
    // Two entries remain: the spooled "file" part and kept.bin, which is the "other" part renamed
    // inside the same folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
  // The unmoved part is gone with the form; the moved one stays.
  std::vector<std::string> left;
  // The parser and form are gone by now, so only the moved file may remain.
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.bin"});

  // A body that breaks off leaves nothing behind either.
  {
    MultipartParser parser("XyZ", {}, dir.string());
    // Half the body reaches the parser and Finish is never called; destroying the parser must
    // delete the file it had started.
    ASSERT_FALSE(parser.Feed(body.substr(0, body.size() / 2)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Fields stay in memory, and are bounded on their own.
  MultipartLimits limits;
  // The 11-byte value is one over the field limit, while the part limit is left at its default.
  limits.max_field_bytes = 10;
  auto [form, err] = ParsePieces(
      Body({"Content-Disposition: form-data; name=\"token\"\r\n\r\n01234567890"}), 3, limits);
  EXPECT_EQ(err.Text(), "multipart: field too large");
}

TEST(MultipartTest, MediaTypeParameters) {
  struct Case {
    std::string value, main, name, filename;
  };
  const Case cases[] = {
      {"form-data; name=\"a\"; filename=\"b c.txt\"", "form-data", "a", "b c.txt"},
      {"Form-Data;name=a;filename=b", "form-data", "a", "b"},
      {"form-data; name=\"q\\\"uote\"", "form-data", "q\"uote", ""},
      {"form-data; name=a; filename=x; filename*=UTF-8''%C3%A9t%C3%A9.txt", "form-data", "a",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"form-data; bare; name=a", "form-data", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [main, params] = ParseMediaType(c.value);
    EXPECT_EQ(main, c.main);
    // operator[] inserts an empty string for a missing key, so an absent parameter compares equal
    // to "".
    EXPECT_EQ(params["name"], c.name);
    EXPECT_EQ(params["filename"], c.filename);
  }
}

}  // namespace
}  // namespace velmor::http
