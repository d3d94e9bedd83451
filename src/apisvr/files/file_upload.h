// The two HTTP flows of chunked uploads, both named "UploadChunk":
// GET "/api/file/chunk/upload" answers which chunks of an upload the node
// has (opening the upload), POST saves one chunk from a multipart form.
//
// Answers are JSON: {"Error": text, "Chunks": [...] or null} and
// {"Error": text, "IsAllChunksDone": bool}; "Error" is the first marked
// error's text, "" on success.
//
// Thread-safety: a flow object belongs to the request that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "biz/drive.h"
#include "http/request.h"
#include "http/response.h"
#include "apisvr/resources/resource_flow.h"
#include "biz/upload_file.h"
#include "biz/upload_meta.h"

namespace velmor::apisvr {

// The uploaded-chunks flow: "ExtractInputParams", "ParseToken",
// "GetUploadingFile", "GetUploadedChunks", "Result".
struct uploadedChunksFlow : resourceFlowBase {
  http::Request* request = nullptr;
  http::Response* response = nullptr;
  biz::UpFileMeta upMeta;
  std::shared_ptr<biz::UploadingFile> upFile;
  std::vector<std::uint32_t> uploadedChunks;

  void ExtractInputParams(const flow::Context& ctx);
  void ParseToken(const flow::Context& ctx);
  void GetUploadingFile(const flow::Context& ctx);
  void GetUploadedChunks(const flow::Context& ctx);
  void Result(const flow::Context& ctx);
};

// The chunk flow: "ExtractInputParams", "ParseToken", "MakeUploadingFile",
// "SaveChunk", "Result".
struct uploadChunkFlow : resourceFlowBase {
  http::Request* request = nullptr;
  http::Response* response = nullptr;
  biz::UpFileMeta upMeta;
  std::string dstDir;  // read, not used
  std::int64_t chunkIdx = -1;
  const http::FormPart* file = nullptr;
  std::shared_ptr<biz::UploadingFile> upFile;

  void ExtractInputParams(const flow::Context& ctx);
  void ParseToken(const flow::Context& ctx);
  void MakeUploadingFile(const flow::Context& ctx);
  void SaveChunk(const flow::Context& ctx);
  void Result(const flow::Context& ctx);
};

// Room for the fields of a chunk form (token, name, sizes, part headers)
// beside the chunk itself.
inline constexpr std::size_t kChunkFormFieldBytes = 64 << 10;

// The multipart limits of the node's web server, whose only form is the
// chunk: no part above `max_chunk_size` bytes (the UploadMaxChunkSize
// setting), no form above that plus kChunkFormFieldBytes. A larger body
// is refused (413) from its Content-Length before it is read, or while it
// arrives when it is sent without one.
http::MultipartLimits ChunkFormLimits(std::int64_t max_chunk_size);

// GET "/api/file/chunk/upload".
void GetUploadedChunks(const biz::Drive& node, http::Request& request, http::Response& response);
// POST "/api/file/chunk/upload".
void UploadChunk(const biz::Drive& node, http::Request& request, http::Response& response);

// A request's integer parameter: -1 when missing or empty; a text that is
// not a decimal integer gives `strconv.ParseInt: parsing "<text>": invalid
// syntax` (or "value out of range").
std::pair<std::int64_t, base::Error> IntParam(const http::Request& request, std::string_view name);

}  // namespace velmor::apisvr
