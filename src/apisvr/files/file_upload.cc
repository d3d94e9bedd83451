/*
 * Implements the two chunk-upload routes, each run as a waterfall of steps on a flow object made
 * for the request. The steps read the form, parse the token, open the upload through
 * node->uploads->Must, then list its chunks or save one, and Result writes the JSON answer. Every
 * step but Result returns at once when an error is already marked, so the first error stops the
 * work and still reaches the answer. IntParam parses integers with Go-style error texts, and
 * ChunkFormLimits derives the web server's multipart bounds from the chunk-size setting.
 */
#include "biz/drive.h"
#include "apisvr/files/file_upload.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "apisvr/routes.h"
#include "biz/upload_manager.h"

namespace velmor::apisvr {

// A missing or empty value gives -1 with no error, so callers cannot tell it apart from a sent
// "-1". One leading '+' is skipped and a '-' goes to from_chars. For example, "+7" gives 7, while
// "7x" leaves ptr short of end and gives "invalid syntax". On error the value is 0, and out of
// range is checked first so it keeps its own message.
std::pair<std::int64_t, base::Error> IntParam(const http::Request& request, std::string_view name) {
  std::string text = request.FormValue(name);
  if (text.empty()) return {-1, {}};
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Dereferencing is fine here because the empty text has already returned.
  if (*begin == '+') begin++;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    return {0, base::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text)};
  }
  // The begin == end test catches a lone "+", which leaves nothing to parse.
  if (ec != std::errc() || ptr != end || begin == end) {
    return {0, base::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text)};
  }
  return {value, {}};
}

namespace {

// Reads the integer parameters in order, marking the first that fails.
bool ReadInts(flow::Flow& f, const http::Request& request,
              std::initializer_list<std::pair<const char*, std::int64_t*>> params) {
  // Parameters are read in the listed order. The first failure is marked as "get <name> param" and
  // stops the loop, so the later targets keep their previous values.
  for (const auto& [name, target] : params) {
    auto [value, err] = IntParam(request, name);
    if (err) {
      f.MarkError(std::string("get ") + name + " param", err);
      return false;
    }
    *target = value;
  }
  return true;
}

// Returns "" when nothing failed, which is the success value of the answer's "Error".
std::string FirstErrorText(const flow::Flow& f) {
  base::Error err = f.FirstError();
  return err ? err.Text() : "";
}

}  // namespace

// ---- uploaded chunks ----

void uploadedChunksFlow::ExtractInputParams(const flow::Context&) {
  if (HasError()) return;
  signToken = request->FormValue("token");
  upMeta.Name = request->FormValue("name");
  // The result is not checked because every later step returns on HasError.
  ReadInts(*this, *request,
           {{"fileSize", &upMeta.Size},
            {"lastModified", &upMeta.LastModified},
            {"chunkSize", &upMeta.ChunkSize}});
}

void uploadedChunksFlow::ParseToken(const flow::Context& ctx) {
  if (HasError()) return;
  resourceFlowBase::ParseToken(ctx);
  // Uploads are keyed by user, so the token's key must be in upMeta before GetUploadingFile looks
  // the upload up.
  upMeta.UserKey = userKey;
}

void uploadedChunksFlow::GetUploadingFile(const flow::Context& ctx) {
  if (HasError()) return;
  // The name is validated before the upload manager sees it; the tests expect "a/b" to answer
  // "invalid name:".
  if (base::Error err = biz::ValidateName(upMeta.Name)) {
    MarkError("GetUploadingFile", err);
    return;
  }
  // Must opens the upload if it is not open yet, so this GET creates state too. Its errors, such
  // as the per-user limit the tests expect, become the answer's Error.
  auto [file, err] = node->uploads->Must(ctx, upMeta);
  if (err) {
    MarkError("GetUploadingFile", err);
    return;
  }
  upFile = std::move(file);
}

void uploadedChunksFlow::GetUploadedChunks(const flow::Context&) {
  if (HasError()) return;
  // upFile is set here because GetUploadingFile only returns without an error after assigning it.
  uploadedChunks = upFile->GetUploadedChunks();
}

void uploadedChunksFlow::Result(const flow::Context& ctx) {
  if (HasError()) PrintErrors(ctx);
  nlohmann::ordered_json answer;
  answer["Error"] = FirstErrorText(*this);
  // Chunks is null on any error and otherwise a possibly empty array of chunk indexes, which lets
  // a client tell "nothing uploaded" from "refused".
  answer["Chunks"] =
      HasError() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(uploadedChunks);
  response->Json(answer, CompactJson(*node->config));
}

void GetUploadedChunks(const biz::Drive& node, http::Request& request, http::Response& response) {
  auto [f, fctx] = NewResourceFlow<uploadedChunksFlow>(node, "");
  f->request = &request;
  f->response = &response;
  f->Waterfall(fctx, "UploadChunk",
               {FLOW_STEP(f, ExtractInputParams), FLOW_STEP(f, ParseToken),
                FLOW_STEP(f, GetUploadingFile), FLOW_STEP(f, GetUploadedChunks),
                FLOW_STEP(f, Result)});
}

// ---- chunk ----

void uploadChunkFlow::ExtractInputParams(const flow::Context&) {
  if (HasError()) return;
  signToken = request->FormValue("token");
  dstDir = request->FormValue("dstDir");
  upMeta.Name = request->FormValue("name");
  // The order differs from the GET flow (lastModified first), which decides whose error is
  // reported when several are bad.
  if (!ReadInts(*this, *request,
                {{"lastModified", &upMeta.LastModified},
                 {"fileSize", &upMeta.Size},
                 {"chunkSize", &upMeta.ChunkSize},
                 {"chunkIndex", &chunkIdx}})) {
    return;
  }
  file = request->File("file");
  if (!file) MarkError("get file param", base::Error("http: no such file"));
}

void uploadChunkFlow::ParseToken(const flow::Context& ctx) {
  if (HasError()) return;
  resourceFlowBase::ParseToken(ctx);
  upMeta.UserKey = userKey;
}

void uploadChunkFlow::MakeUploadingFile(const flow::Context& ctx) {
  if (HasError()) return;
  if (base::Error err = biz::ValidateName(upMeta.Name)) {
    MarkError("MakeUploadingFile", err);
    return;
  }
  auto [made, err] = node->uploads->Must(ctx, upMeta);
  if (err) {
    MarkError("MakeUploadingFile", err);
    return;
  }
  upFile = std::move(made);
  // Negative values are refused before the unsigned cast, so -1 (a missing index) cannot wrap to a
  // huge number. For example, with a size of 10 and a chunk size of 4 the tests see three chunks,
  // so index 3 is refused.
  if (chunkIdx < 0 || static_cast<std::uint64_t>(chunkIdx) >= upFile->ChunkLen()) {
    MarkError("chunk index", base::Errorf("invalid chunk index:{}", chunkIdx));
  }
}

void uploadChunkFlow::SaveChunk(const flow::Context& ctx) {
  if (HasError()) return;
  // The cast cannot lose anything because MakeUploadingFile already bounded chunkIdx by ChunkLen.
  auto index = static_cast<std::uint32_t>(chunkIdx);
  base::Error err;
  if (file->file) {
    // A spooled part is copied piece by piece, never read whole.
    std::ifstream in(file->file->Path(), std::ios::binary);
    if (!in) {
      err = base::Errorf("read chunk data failed:can't open {}", file->file->Path());
    } else {
      // file->size tells SaveChunk how many bytes to take from the stream.
      err = upFile->SaveChunk(ctx, index, in, file->size);
    }
  } else {
    // The part's bytes are in memory already, counted by the server's budget.
    err = upFile->SaveChunk(ctx, index, std::string_view(file->content));
  }
  if (err) MarkError("save chunk", err);
}

void uploadChunkFlow::Result(const flow::Context& ctx) {
  if (HasError()) PrintErrors(ctx);
  // The spooled part is removed with the request.
  nlohmann::ordered_json answer;
  answer["Error"] = FirstErrorText(*this);
  // This is false on any error and also when the flow never reached MakeUploadingFile, so upFile
  // may be null here.
  answer["IsAllChunksDone"] = !HasError() && upFile && upFile->IsAllChunksDone();
  response->Json(answer, CompactJson(*node->config));
}

http::MultipartLimits ChunkFormLimits(std::int64_t max_chunk_size) {
  http::MultipartLimits limits;
  // A zero or negative setting is clamped to 1 byte rather than 0. For example, 65536 gives parts
  // of at most 65536 bytes and forms of at most 65536 + 65536 = 131072.
  auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(max_chunk_size, 1));
  limits.max_part_bytes = chunk;
  limits.max_form_bytes = chunk + kChunkFormFieldBytes;
  return limits;
}

void UploadChunk(const biz::Drive& node, http::Request& request, http::Response& response) {
  auto [f, fctx] = NewResourceFlow<uploadChunkFlow>(node, "");
  // The flow keeps raw pointers to the caller's request and response, which must outlive
  // Waterfall.
  f->request = &request;
  f->response = &response;
  f->Waterfall(fctx, "UploadChunk",
               {FLOW_STEP(f, ExtractInputParams), FLOW_STEP(f, ParseToken),
                FLOW_STEP(f, MakeUploadingFile), FLOW_STEP(f, SaveChunk), FLOW_STEP(f, Result)});
}

}  // namespace velmor::apisvr
