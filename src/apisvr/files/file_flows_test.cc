// The file routes' flows in process: requests built by hand, answers read
// from buffered responses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "apisvr/files/file_download.h"
#include "apisvr/files/file_upload.h"
#include "http/test_support.h"
#include "http/url.h"
#include "apisvr/resources/resource_change.h"
#include "apisvr/resources/resource_upload.h"
#include "apisvr/web_server.h"
#include "biz/resource_test_util.h"
#include "biz/user_token.h"
#include "env/paths.h"

namespace velmor::apisvr {
namespace {

using ::testing::HasSubstr;
using biz::testing::Digest;

// Calls the route handlers directly on requests built by hand and reads the answers from buffered
// responses, with no server involved.
class FileFlowsTest : public biz::testing::NodeFixture {
 protected:
  std::string Token(const std::string& user_key) {
    // MakeUserToken returns a pair, and only its first element, the token text, is kept.
    return biz::MakeUserToken(N(), ctx_, user_key).first;
  }

  static std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string q;
    // The first pair gets "?" and the rest "&". Values are escaped with PathEscape while keys are
    // used as given.
    for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + k + "=" + http::PathEscape(v);
    return q;
  }

  // The uploaded-chunks answer; `last_modified` "" leaves the parameter out.
  nlohmann::json Chunks(const std::string& token, const std::string& name, std::int64_t size,
                        std::int64_t chunk, const std::string& last_modified = "17") {
    std::vector<std::pair<std::string, std::string>> params = {
        {"token", token}, {"name", name}, {"fileSize", std::to_string(size)}};
    // lastModified goes between fileSize and chunkSize only when it is non-empty, so the handler
    // sees it as missing and reads -1.
    if (!last_modified.empty()) params.emplace_back("lastModified", last_modified);
    params.emplace_back("chunkSize", std::to_string(chunk));
    // The request error is not checked, and the path is fixed, so only the query varies.
    auto [req, err] = http::Request::Make("GET", "/api/file/chunk/upload" + Query(params));
    http::Response res;
    GetUploadedChunks(N(), req, res);
    // This throws if the handler wrote anything but JSON.
    return nlohmann::json::parse(res.Body());
  }

  // The chunk answer; `last_modified` "" leaves the field out.
  nlohmann::json Post(const std::string& token, const std::string& name, std::int64_t size,
                      std::int64_t chunk, std::int64_t index, std::string data,
                      const std::string& last_modified = "17") {
    // The form has fields added one by one. The file part's bytes are set in content with no spool
    // file attached, so it arrives as a part held in memory.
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
    if (!last_modified.empty()) field("lastModified", last_modified);
    field("fileSize", std::to_string(size));
    field("chunkSize", std::to_string(chunk));
    field("chunkIndex", std::to_string(index));
    http::FormPart file;
    file.name = "file";
    file.filename = "blob";
    file.size = data.size();
    file.content = std::move(data);
    form.Add(std::move(file));
    req.SetForm(std::move(form));
    http::Response res;
    UploadChunk(N(), req, res);
    return nlohmann::json::parse(res.Body());
  }

  // The query always carries d="/" and n="a b.txt", so the Content-Disposition checks see that
  // escaped name rather than the uploaded one.
  http::Response Get(const std::string& token, const std::string& digest, std::string range = "",
                     std::string method = "GET") {
    auto [req, err] = http::Request::Make(
        method, "/api/file" + Query({{"t", token}, {"d", "/"}, {"h", digest}, {"n", "a b.txt"}}));
    if (!range.empty()) req.MutableHeader().Set("Range", range);
    // The second argument is true for HEAD, which the HEAD case relies on to keep the body empty
    // while headers still report the length.
    http::Response res(nullptr, method == "HEAD");
    Download(N(), req, res);
    return res;
  }
};

// Ten bytes in 4-byte chunks make chunks 0, 1 and 2, the last holding "89". They are sent as 2, 0,
// 1, and only the last post completes the upload.
TEST_F(FileFlowsTest, AnUploadOutOfOrderIsDownloadedWholeAndByRange) {
  auto u = MakeUser();
  std::string t = Token(u.user.Key);
  const std::string data = "0123456789";

  auto first = Chunks(t, "a.txt", 10, 4);
  EXPECT_EQ(first["Error"], "");
  EXPECT_EQ(first["Chunks"], nlohmann::json::array());

  // Index 3 is one past the last of the three chunks and is refused before any data is saved.
  EXPECT_EQ(Post(t, "a.txt", 10, 4, 3, "xx")["Error"], "invalid chunk index:3");
  auto c2 = Post(t, "a.txt", 10, 4, 2, data.substr(8));
  EXPECT_EQ(c2["Error"], "");
  EXPECT_EQ(c2["IsAllChunksDone"], false);
  Post(t, "a.txt", 10, 4, 0, data.substr(0, 4));
  // After chunks 2 and 0 the list is sorted, [0, 2], not in arrival order.
  EXPECT_EQ(Chunks(t, "a.txt", 10, 4)["Chunks"], nlohmann::json::array({0, 2}));
  EXPECT_EQ(Post(t, "a.txt", 10, 4, 1, data.substr(4, 4))["IsAllChunksDone"], true);

  // The size, lastModified of 17 and chunk size of 4 must match the chunk posts for the finished
  // upload to be found.
  auto [file, err] = MakeResourceForUploadFile(N(), t, u.home, "a.txt", 10, 17, 4);
  ASSERT_EQ(err, "");

  http::Response whole = Get(t, file->hash);
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Body(), data);
  // The attachment name comes from the download's "n" parameter, not from the uploaded name
  // "a.txt".
  EXPECT_EQ(whole.Header().Get("Content-Disposition"), "attachment; filename=a%20b.txt");
  EXPECT_EQ(whole.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(whole.Header().Has("Last-Modified"));

  // The range 2-5 is inclusive, so four bytes come back, and Content-Range reports the total of
  // 10.
  http::Response part = Get(t, file->hash, "bytes=2-5");
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.Body(), "2345");
  EXPECT_EQ(part.Header().Get("Content-Range"), "bytes 2-5/10");

  // HEAD still reports the full length but writes no bytes.
  http::Response head = Get(t, file->hash, "", "HEAD");
  EXPECT_EQ(head.Header().Get("Content-Length"), "10");
  EXPECT_EQ(head.Body(), "");
}

// Content is stored only under the other user's home. Each case must fail without the bytes
// "theirs" reaching the body, whether the digest is real, path-like or paired with a bad token.
TEST_F(FileFlowsTest, RequestsAreCheckedBeforeAnythingIsServedOrStored) {
  auto u = MakeUser();
  auto other = MakeUser();
  std::string d = Digest('a');
  PutContent(d, "theirs");
  // The size is 6, the length of "theirs", and "x" is the other user's file.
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
  for (const auto& c : cases) {
    http::Response res = Get(c.token, c.digest);
    EXPECT_THAT(res.Body(), HasSubstr(c.want)) << c.digest;
    // This guards that no error text includes the stored content.
    EXPECT_THAT(res.Body(), ::testing::Not(HasSubstr("theirs")));
  }

  std::string t = Token(u.user.Key);
  EXPECT_THAT(Chunks(t, "a/b", 10, 4)["Error"].get<std::string>(), HasSubstr("invalid name:"));
  // A fileSize of -1 is refused somewhere after parsing (the answer's Chunks is null), and the
  // error text is not checked here.
  EXPECT_EQ(Chunks(t, "c.txt", -1, 4)["Chunks"], nullptr);
  // The query is built by hand so that fileSize can be non-numeric. The answer's Error is
  // IntParam's text alone, without the step name.
  auto [bad, berr] = http::Request::Make("GET", "/api/file/chunk/upload?token=" + t +
                                                    "&name=c&fileSize=ten&chunkSize=4");
  http::Response res;
  GetUploadedChunks(N(), bad, res);
  EXPECT_EQ(nlohmann::json::parse(res.Body())["Error"],
            "strconv.ParseInt: parsing \"ten\": invalid syntax");
}

// Both users upload the bytes "shared" ("shar" and "ed" with a chunk size of 4), so both files
// hold one digest. After user a deletes theirs, b still downloads it while a gets the not-found
// answer.
TEST_F(FileFlowsTest, ContentSharedByTwoUsersOutlivesOneDelete) {
  auto a = MakeUser();
  auto b = MakeUser();
  std::string ta = Token(a.user.Key);
  std::string tb = Token(b.user.Key);
  std::string hash;
  // hash is overwritten on each pass, which the test relies on being the same digest for identical
  // content.
  for (const auto& [user, token] : {std::pair{&a, ta}, std::pair{&b, tb}}) {
    Post(token, "same.bin", 6, 4, 0, "shar");
    Post(token, "same.bin", 6, 4, 1, "ed");
    auto [file, err] = MakeResourceForUploadFile(N(), token, user->home, "same.bin", 6, 17, 4);
    ASSERT_EQ(err, "");
    hash = file->hash;
  }
  // The key of a's "same.bin" is found by listing a's home, since MakeResourceForUploadFile's key
  // is not used.
  auto listed = db::LoadSubResources(ctx_, N().raw, a.home).first;
  std::string a_file;
  for (const auto& r : listed)
    if (r.Name == "same.bin") a_file = r.Key;
  ASSERT_FALSE(a_file.empty());
  ASSERT_EQ(DeleteResources(N(), ta, a.home, {a_file}), "");
  EXPECT_EQ(Get(tb, hash).Body(), "shared");
  EXPECT_THAT(Get(ta, hash).Body(), HasSubstr("can't find the file"));
}

// Leaving lastModified out stores the chunk under an upload with LastModified -1, a different
// upload from one with 17. Its temp file is at the path computed from that meta.
TEST_F(FileFlowsTest, AChunkWithoutLastModifiedBelongsToTheUploadOfMinusOne) {
  auto u = MakeUser();
  std::string t = Token(u.user.Key);
  auto saved = Post(t, "a.txt", 6, 4, 0, "0123", /*last_modified=*/"");
  EXPECT_EQ(saved["Error"], "");
  EXPECT_EQ(Chunks(t, "a.txt", 6, 4, "-1")["Chunks"], nlohmann::json::array({0}));
  EXPECT_EQ(Chunks(t, "a.txt", 6, 4, "17")["Chunks"], nlohmann::json::array());
  biz::UpFileMeta meta{u.user.Key, "a.txt", -1, 6, 4};
  EXPECT_TRUE(std::filesystem::exists(meta.FilePaths(StoreDir() + "/tmp").first));
  // Six bytes in 4-byte chunks make two chunks, so "45" completes the upload, again without
  // lastModified.
  EXPECT_EQ(Post(t, "a.txt", 6, 4, 1, "45", "")["IsAllChunksDone"], true);
}

// With at most two uploads per user, "one" (opened by GET) and "two" (opened by POST) fill the
// quota. The cases' answers are computed in the order listed, as braced initializers are evaluated
// left to right. A third name is refused on both routes, an existing one still works, and another
// user has a quota of their own.
TEST_F(FileFlowsTest, UploadBoundsAreAnsweredInTheError) {
  N().uploads->SetLimits({.max_per_user = 2, .max_chunk_size = 1 << 20});
  auto u = MakeUser();
  std::string t = Token(u.user.Key);
  ASSERT_EQ(Chunks(t, "one", 10, 4)["Error"], "");
  ASSERT_EQ(Post(t, "two", 10, 4, 0, "0123")["Error"], "");
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string error;
  };
  const Case cases[] = {
      {"a third upload", Chunks(t, "three", 10, 4),
       "too many uploads in progress, at most 2 per user"},
      {"a third upload's chunk", Post(t, "three", 10, 4, 0, "0123"),
       "too many uploads in progress, at most 2 per user"},
      {"one of the two", Post(t, "one", 10, 4, 0, "0123"), ""},
      {"a chunk size over the limit", Chunks(t, "two", 4 << 20, (1 << 20) + 1),
       "invalid chunk size:1048577, must be at most 1048576"},
      {"another user", Chunks(Token(MakeUser().user.Key), "three", 10, 4), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer["Error"], c.error) << c.name;
}

// The node's web server: chunk bodies are bounded by UploadMaxChunkSize
// before they are read (Content-Length) and while they arrive (chunked),
// and a chunk within the bound goes through the spool folder into place.
TEST_F(FileFlowsTest, TheWebServerBoundsChunkBodiesBySetting) {
  // 64 KiB, that is 65536 bytes, is the chunk bound used both in config and by the upload manager
  // below.
  constexpr std::int64_t kChunk = 64 << 10;
  N().folders = env::Folders::Under(dir_);  // the spool folder goes below the scratch folder
  config_.HTTPAddr = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back with server.Port().
  config_.HTTPPort = 0;
  config_.UploadMaxChunkSize = kChunk;
  N().uploads->SetLimits({.max_chunk_size = kChunk});
  WebServer server(node_);
  // Start's result is falsy on success.
  ASSERT_FALSE(server.Start());

  auto u = MakeUser();
  const std::string t = Token(u.user.Key);
  // The data is 1.5 chunks, 65536 'a' then 32768 'b', so the upload has two chunks, the second
  // short.
  const std::string data = std::string(kChunk, 'a') + std::string(kChunk / 2, 'b');
  // The multipart body is built by hand with boundary "B", each part followed by CRLF, the file
  // part last and "--B--" closing it.
  auto form = [&](std::int64_t index, std::string_view bytes) {
    std::string body;
    auto part = [&](std::string disposition, std::string_view value) {
      body += "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n";
      body.append(value);
      body += "\r\n";
    };
    part("name=\"token\"", t);
    part("name=\"name\"", "big.bin");
    part("name=\"lastModified\"", "17");
    part("name=\"fileSize\"", std::to_string(data.size()));
    part("name=\"chunkSize\"", std::to_string(kChunk));
    part("name=\"chunkIndex\"", std::to_string(index));
    part("name=\"file\"; filename=\"blob\"", bytes);
    return body + "--B--\r\n";
  };
  // The head stops after the Content-Type line so each request can add its own length or transfer
  // encoding and the blank line.
  const std::string head =
      "POST /api/file/chunk/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
      "\r\nContent-Type: multipart/form-data; boundary=B\r\n";
  auto send = [&](const std::string& bytes) {
    http::testing::RawClient client(server.Port());
    client.Send(bytes);
    // Each send uses a new connection and reads until the server closes it (every request asks for
    // Connection: close), giving up after 20 seconds.
    return client.ReadUntilClosed(std::chrono::seconds(20));
  };
  auto sized = [&](const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };

  // Within the bound, through the spool folder.
  for (std::int64_t index : {1, 0}) {
    // Index 1 goes first and takes the short tail of 32768 'b' bytes; index 0 then completes the
    // upload.
    std::string raw =
        send(sized(form(index, std::string_view(data).substr(index * kChunk, kChunk))));
    ASSERT_EQ(http::testing::StatusOf(raw), 200) << raw;
    auto answer = nlohmann::json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    EXPECT_EQ(answer["Error"], "") << index;
    EXPECT_EQ(answer["IsAllChunksDone"], index == 0) << index;
  }
  biz::UpFileMeta meta{u.user.Key, "big.bin", 17, static_cast<std::int64_t>(data.size()), kChunk};
  std::ifstream tmp(meta.FilePaths(StoreDir() + "/tmp").first, std::ios::binary);
  // The temp file, reassembled from both chunks, must equal the data byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tmp), {}), data);

  // Over it: refused from the head alone, with no body sent at all.
  std::string announced =
      send(head + "Content-Length: " + std::to_string(kChunk + kChunkFormFieldBytes + 1) +
           "\r\nConnection: close\r\n\r\n");
  // The announced length is 65536 + 65536 + 1 = 131073, one byte over the form bound, so the
  // server answers from the head alone.
  EXPECT_EQ(http::testing::StatusOf(announced), 413) << announced;

  // Over it without a length: refused while it arrives.
  std::string body = form(0, std::string(kChunk + 1, 'c'));
  std::string chunked = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 16 << 10) {
    std::string piece = body.substr(at, 16 << 10);
    // Each piece is framed as a chunk: its size in hex, CRLF, the bytes, CRLF. Pieces are 16384
    // bytes, and the zero-size chunk after the loop ends the body.
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  std::string streamed = send(chunked + "0\r\n\r\n");
  EXPECT_EQ(http::testing::StatusOf(streamed), 413) << streamed;
  // The refusal names the part limit, showing it came while the body streamed in rather than from
  // a length.
  EXPECT_THAT(streamed, HasSubstr("multipart: part too large"));

  server.Stop();
}

}  // namespace
}  // namespace velmor::apisvr
