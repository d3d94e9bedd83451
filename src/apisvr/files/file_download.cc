/*
 * Serves a file download as a chain of steps run by Waterfall: read the t, d, h and n form values,
 * parse the sign token, check that the user holds the digest and locate its content, then stream
 * it with download headers. The content is either a local http::FileReader or a PeerContent
 * wrapping a transfer stream from a peer. It is held in `content` until ServeFileContent serves it
 * and closes it. Result writes a JSON error reply only when a step has failed.
 */
#include "biz/drive.h"
#include "apisvr/files/file_download.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/url.h"
#include "apisvr/routes.h"
#include "apisvr/files/peer_content.h"
#include "biz/find_file.h"
#include "biz/resource_owner.h"

namespace velmor::apisvr {

void downloadFileFlow::ExtractInputParams(const flow::Context& ctx) {
  if (HasError()) return;
  signToken = request->FormValue("t");
  dirPath = request->FormValue("d");
  fileHash = request->FormValue("h");
  fileName = request->FormValue("n");
  log::C(ctx, {{"dirPath", dirPath}, {"hash", fileHash}, {"name", fileName}}).Infof("params");
}

void downloadFileFlow::ParseToken(const flow::Context& ctx) {
  if (HasError()) return;
  // Delegates to the base class's token parse; FindFile then uses userKey.
  resourceFlowBase::ParseToken(ctx);
}

void downloadFileFlow::FindFile(const flow::Context& ctx) {
  if (HasError()) return;
  std::string digest = fileHash;
  // Backslashes in the digest become slashes before any lookup, so a\b is looked up as a/b.
  std::replace(digest.begin(), digest.end(), '\\', '/');
  // The same not-found error serves both a digest the user does not hold and one found nowhere, so
  // the two replies read the same.
  base::Error not_found = base::Errorf("can't find the file:{}, hash:{}", fileName, digest);
  // Ownership is checked before any lookup, so content the user does not hold is never located or
  // opened.
  if (!biz::UserHoldsDigest(*node, ctx, userKey, digest)) {
    MarkError("FindFile", not_found);
    return;
  }
  biz::FoundFile found = biz::FindFile(*node, ctx, digest);
  log::C(ctx, {{"dstFile", fileName},
               {"place", std::string(biz::FilePlaceName(found.place))},
               {"peerId", found.peer_id},
               {"size", found.size},
               {"error", found.error}})
      .Infof("downloadFileFlow FindFile");
  if (found.error) {
    MarkError("findFile", found.error);
    return;
  }
  if (found.place == biz::FilePlace::kUnknown) {
    MarkError("FindFile", not_found);
    return;
  }
  // Any known place other than local is fetched from the peer through the transfer.
  if (found.place != biz::FilePlace::kLocal) {
    servePeerContent(ctx, found, digest);
    return;
  }
  auto [reader, err] = http::FileReader::Open(found.local_path);
  if (err) {
    MarkError("readFile", err);
    return;
  }
  content = std::move(reader);
}

void downloadFileFlow::servePeerContent(const flow::Context& ctx, const biz::FoundFile& found,
                                        const std::string& digest) {
  // Only the transfer finds content elsewhere, so it is running.
  transfer::Config cfg;
  // kLocalArea is limited to relay connections; every other remote place allows any available
  // connection mode.
  cfg.ConnMode = found.place == biz::FilePlace::kLocalArea ? transfer::OnlyRelay : transfer::Available;
  cfg.P2PDialRetry = 3;
  cfg.CompareSha1OnFinish = true;
  cfg.Rename2Sha1 = true;
  auto [stream, err] = node->transfer->ServeFile(ctx, found.peer_id, digest, found.size, cfg);
  if (err) {
    MarkError("readFile", err);
    return;
  }
  content = std::make_unique<PeerContent>(std::move(stream));
}

base::Error downloadFileFlow::closeContent() {
  // dynamic_cast picks the concrete kind of content to close; any other kind is not closed and
  // counts as success.
  if (auto* file = dynamic_cast<http::FileReader*>(content.get())) return file->Close();
  if (auto* peer = dynamic_cast<PeerContent*>(content.get())) return peer->Close();
  return {};
}

void downloadFileFlow::ServeFileContent(const flow::Context& ctx) {
  if (HasError()) return;
  auto& h = response->Header();
  h.Set("Content-Disposition", "attachment; filename=" + http::PathEscape(fileName));
  h.Set("Content-Description", "File Transfer");
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Transfer-Encoding", "binary");
  h.Set("Expires", "0");
  h.Set("Cache-Control", "must-revalidate");
  h.Set("Pragma", "public");
  // ServeContent answers Range and HEAD requests itself; the zero SysTime is why no Last-Modified
  // header is sent.
  http::ServeContent(*request, *response, fileName, http::SysTime{}, *content);
  log::C(ctx, {{"dstFile", fileName}}).Infof("content served, closing the stream");
  // The close happens only after the content is served; a close error still marks the flow as
  // failed.
  if (base::Error err = closeContent()) MarkError("sumFileHash", err);
}

void downloadFileFlow::Result(const flow::Context& ctx) {
  // Runs only on error, because a successful download has already written its reply.
  if (!HasError()) return;
  PrintErrors(ctx);
  nlohmann::ordered_json answer;
  answer["Error"] = FirstError().Text();
  response->Json(answer, CompactJson(*node->config));
}

void Download(const biz::Drive& node, http::Request& request, http::Response& response) {
  // The flow is created with an empty start message.
  auto [f, fctx] = NewResourceFlow<downloadFileFlow>(node, "");
  f->request = &request;
  f->response = &response;
  f->Waterfall(fctx, "DownloadFileFlow",
               {FLOW_STEP(f, ExtractInputParams), FLOW_STEP(f, ParseToken), FLOW_STEP(f, FindFile),
                FLOW_STEP(f, ServeFileContent), FLOW_STEP(f, Result)});
}

}  // namespace velmor::apisvr
