// The file routes' flows in process: requests built by hand, answers read
// from buffered responses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apisvr/file_download.h"
#include "apisvr/file_upload.h"
#include "apisvr/http/url.h"
#include "apisvr/resource_change.h"
#include "apisvr/resource_upload.h"
#include "biz/resource_test_util.h"
#include "biz/user_token.h"

namespace velmor::apisvr {
namespace {

using ::testing::HasSubstr;
using biz::testing::Digest;

// Calls the file route handlers in process: each helper builds a request as a browser would, hands
// the handler a fresh Response, and reads back its body, mostly as JSON.
class FileFlowsTest : public biz::testing::NodeFixture {
 protected:
  std::string Token(const std::string& user_key) {
    // The error half of MakeUserToken's result is dropped.
    return biz::MakeUserToken(N(), ctx_, user_key).first;
  }

  static std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string q;
    // Each value is path-escaped, so the name "a b.txt" travels as a%20b.txt; the keys are added
    // as they are.
    for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + k + "=" + http::PathEscape(v);
    return q;
  }

  nlohmann::json Chunks(const std::string& token, const std::string& name, std::int64_t size,
                        std::int64_t chunk) {
    // Uses the same lastModified, 17, as Post and the MakeResourceForUploadFile calls below.
    auto [req, err] = http::Request::Make(
        "GET", "/api/file/chunk/upload" + Query({{"token", token},
                                                 {"name", name},
                                                 {"fileSize", std::to_string(size)},
                                                 {"lastModified", "17"},
                                                 {"chunkSize", std::to_string(chunk)}}));
    http::Response res;
    GetUploadedChunks(N(), req, res);
    return nlohmann::json::parse(res.Body());
  }

  nlohmann::json Post(const std::string& token, const std::string& name, std::int64_t size,
                      std::int64_t chunk, std::int64_t index, std::string data) {
    auto [req, err] = http::Request::Make("POST", "/api/file/chunk/upload");
    http::MultipartForm form;
    auto field = [&](std::string n, std::string v) {
      http::FormPart p;
      p.name = std::move(n);
      p.content = std::move(v);
      form.Add(std::move(p));
    };
    field("token", token);
    field("dstDir", "ignored");
    field("name", name);
    field("lastModified", "17");
    field("fileSize", std::to_string(size));
    field("chunkSize", std::to_string(chunk));
    field("chunkIndex", std::to_string(index));
    http::FormPart file;
    file.name = "file";
    file.filename = "blob";
    // The size is read from `data` before its content is moved into the part.
    file.size = data.size();
    file.content = std::move(data);
    form.Add(std::move(file));
    req.SetForm(std::move(form));
    http::Response res;
    UploadChunk(N(), req, res);
    return nlohmann::json::parse(res.Body());
  }

  http::Response Get(const std::string& token, const std::string& digest, std::string range = "",
                     std::string method = "GET") {
    auto [req, err] = http::Request::Make(
        method, "/api/file" + Query({{"t", token}, {"d", "/"}, {"h", digest}, {"n", "a b.txt"}}));
    if (!range.empty()) req.MutableHeader().Set("Range", range);
    // The second argument marks a HEAD response, whose body stays empty while its headers are
    // still set.
    http::Response res(nullptr, method == "HEAD");
    Download(N(), req, res);
    return res;
  }
};

// Uploads 10 bytes in chunks of 4 and out of order, then downloads the file whole, by range, and
// by HEAD.
TEST_F(FileFlowsTest, AnUploadOutOfOrderIsDownloadedWholeAndByRange) {
  auto u = MakeUser();
  std::string t = Token(u.user.Key);
  const std::string data = "0123456789";

  auto first = Chunks(t, "a.txt", 10, 4);
  EXPECT_EQ(first["Error"], "");
  EXPECT_EQ(first["Chunks"], nlohmann::json::array());

  // With 10 bytes in chunks of 4 there are ceil(10/4) = 3 chunks, indexed 0 to 2, so index 3 is
  // refused; chunk 2 holds the last 2 bytes.
  EXPECT_EQ(Post(t, "a.txt", 10, 4, 3, "xx")["Error"], "invalid chunk index:3");
  auto c2 = Post(t, "a.txt", 10, 4, 2, data.substr(8));
  EXPECT_EQ(c2["Error"], "");
  EXPECT_EQ(c2["IsAllChunksDone"], false);
  Post(t, "a.txt", 10, 4, 0, data.substr(0, 4));
  // Chunks were sent 2 before 0 but are listed as [0, 2].
  EXPECT_EQ(Chunks(t, "a.txt", 10, 4)["Chunks"], nlohmann::json::array({0, 2}));
  EXPECT_EQ(Post(t, "a.txt", 10, 4, 1, data.substr(4, 4))["IsAllChunksDone"], true);

  // The resource is made only once every chunk is in; the arguments 10, 17 and 4 repeat the size,
  // lastModified and chunk size.
  auto [file, err] = MakeResourceForUploadFile(N(), t, u.home, "a.txt", 10, 17, 4);
  ASSERT_EQ(err, "");

  http::Response whole = Get(t, file->hash);
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Body(), data);
  // The download name comes from the n parameter ("a b.txt"), not from the uploaded a.txt, and it
  // is path-escaped.
  EXPECT_EQ(whole.Header().Get("Content-Disposition"), "attachment; filename=a%20b.txt");
  EXPECT_EQ(whole.Header().Get("Content-Type"), "application/octet-stream");
  // The download passes a zero SysTime to ServeContent, and no Last-Modified header is sent.
  EXPECT_FALSE(whole.Header().Has("Last-Modified"));

  // The range 2-5 is inclusive: 4 bytes, "2345", and Content-Range reports the total of 10.
  http::Response part = Get(t, file->hash, "bytes=2-5");
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.Body(), "2345");
  EXPECT_EQ(part.Header().Get("Content-Range"), "bytes 2-5/10");

  http::Response head = Get(t, file->hash, "", "HEAD");
  EXPECT_EQ(head.Header().Get("Content-Length"), "10");
  EXPECT_EQ(head.Body(), "");
}

// A digest held only by another user, a path-like digest and an unparsable token each get an error
// text, and the other user's bytes never appear in the reply.
TEST_F(FileFlowsTest, RequestsAreCheckedBeforeAnythingIsServedOrStored) {
  auto u = MakeUser();
  auto other = MakeUser();
  std::string d = Digest('a');
  PutContent(d, "theirs");
  SaveFile(other.home, "x", d, 6);

  struct Case {
    std::string token;
    std::string digest;
    std::string want;
  } cases[] = {
      {Token(u.user.Key), d, "can't find the file:a b.txt, hash:" + d},
      {Token(u.user.Key), "../../etc/passwd", "can't find the file:"},
      {"expired-or-garbage", d, "parse sign token by jwt failed:"},
  };
  // Each failing digest is printed with the assertion so the failing case is visible.
  for (const auto& c : cases) {
    http::Response res = Get(c.token, c.digest);
    EXPECT_THAT(res.Body(), HasSubstr(c.want)) << c.digest;
    EXPECT_THAT(res.Body(), ::testing::Not(HasSubstr("theirs")));
  }

  std::string t = Token(u.user.Key);
  EXPECT_THAT(Chunks(t, "a/b", 10, 4)["Error"].get<std::string>(), HasSubstr("invalid name:"));
  // A negative fileSize gives a JSON null for Chunks rather than a list.
  EXPECT_EQ(Chunks(t, "c.txt", -1, 4)["Chunks"], nullptr);
  auto [bad, berr] = http::Request::Make("GET", "/api/file/chunk/upload?token=" + t +
                                                    "&name=c&fileSize=ten&chunkSize=4");
  http::Response res;
  GetUploadedChunks(N(), bad, res);
  EXPECT_EQ(nlohmann::json::parse(res.Body())["Error"],
            "strconv.ParseInt: parsing \"ten\": invalid syntax");
}

// Both users upload the same six bytes, so their files share one digest. Deleting a's file must
// leave the content reachable for b while a loses access.
TEST_F(FileFlowsTest, ContentSharedByTwoUsersOutlivesOneDelete) {
  auto a = MakeUser();
  auto b = MakeUser();
  std::string ta = Token(a.user.Key);
  std::string tb = Token(b.user.Key);
  std::string hash;
  for (const auto& [user, token] : {std::pair{&a, ta}, std::pair{&b, tb}}) {
    Post(token, "same.bin", 6, 4, 0, "shar");
    Post(token, "same.bin", 6, 4, 1, "ed");
    auto [file, err] = MakeResourceForUploadFile(N(), token, user->home, "same.bin", 6, 17, 4);
    ASSERT_EQ(err, "");
    // hash ends up holding b's digest, which equals a's because the bytes match.
    hash = file->hash;
  }
  // a's file key is found by name among the resources in a's home, so it can be deleted.
  auto listed = db::LoadSubResources(ctx_, N().raw, a.home).first;
  std::string a_file;
  for (const auto& r : listed)
    if (r.Name == "same.bin") a_file = r.Key;
  ASSERT_FALSE(a_file.empty());
  ASSERT_EQ(DeleteResources(N(), ta, a.home, {a_file}), "");
  EXPECT_EQ(Get(tb, hash).Body(), "shared");
  // a no longer holds the digest, so the download is refused even though the content still exists
  // for b.
  EXPECT_THAT(Get(ta, hash).Body(), HasSubstr("can't find the file"));
}

}  // namespace
}  // namespace velmor::apisvr
