// The download flow, "DownloadFileFlow" on GET "/api/file": serves the
// content of a digest to the token's user, with ranges, conditional
// requests and HEAD. Only a digest that a live file of the token's user
// holds is served; any other answers the same "can't find the file" error
// as missing content, so nothing tells whether another user holds it.
//
// Content is found with biz::FindFile: content in this node's store is sent
// from the disk file (sendfile on plain HTTP); content another node holds
// is streamed while the transfer copies it from that node (ServeFile), and
// ranges of it are served as soon as their chunks have arrived.
//
// Thread-safety: a flow object belongs to the request that made it.
#pragma once

#include <memory>
#include <string>

#include "biz/drive.h"
#include "http/content.h"
#include "http/request.h"
#include "http/response.h"
#include "apisvr/resources/resource_flow.h"
#include "biz/find_file.h"

namespace velmor::apisvr {

// "ExtractInputParams", "ParseToken", "FindFile", "ServeFileContent",
// "Result".
struct downloadFileFlow : resourceFlowBase {
  http::Request* request = nullptr;
  http::Response* response = nullptr;
  std::string dirPath;
  std::string fileHash;
  std::string fileName;
  // The local file, or the transfer's stream of a file held elsewhere.
  std::unique_ptr<http::ReadSeeker> content;

  void ExtractInputParams(const flow::Context& ctx);
  void ParseToken(const flow::Context& ctx);
  void FindFile(const flow::Context& ctx);
  void ServeFileContent(const flow::Context& ctx);
  void Result(const flow::Context& ctx);

 private:
  // Opens the stream of content held by another node.
  void servePeerContent(const flow::Context& ctx, const biz::FoundFile& found,
                        const std::string& digest);
  base::Error closeContent();
};

// GET "/api/file".
void Download(const biz::Drive& node, http::Request& request, http::Response& response);

}  // namespace velmor::apisvr
