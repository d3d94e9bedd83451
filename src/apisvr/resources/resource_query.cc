/*
 * Runs two read flows. GetResourceByKey loads one resource, then confirms that it exists and
 * belongs to the caller. GetResourcesTotalSize adds up sizes and directory and file counts below
 * each owned key.
 */
#include "biz/drive.h"
#include "apisvr/resources/resource_query.h"

#include "biz/resource_service.h"

namespace velmor::apisvr {

void getResourceFlow::QueryResourceByKey(const flow::Context& ctx) {
  if (HasError()) return;
  auto [found, err] = biz::GetResourceByKey(*node, ctx, userKey, resKey, true);
  if (err) {
    MarkError("QueryResourceByKey",
              base::Errorf("error:{}, userKey:{}, resKey:{}", err, userKey, resKey));
    return;
  }
  res = std::move(found);
}

void getResourceFlow::ConfirmResource(const flow::Context& ctx) {
  if (HasError()) return;
  // A missing record and a record with an empty key are both treated as not found.
  if (!res || res->Key.empty()) {
    MarkError("query resource failed", base::Error("can't get the match resource"));
    return;
  }
  // A resource the caller does not own is cleared, so GetResourceByKeyMethod answers null.
  if (!Owned(ctx, "query resource failed", res->Key)) res.reset();
}

std::tuple<std::optional<ResourceWire>, std::string> GetResourceByKeyMethod(
    const biz::Drive& node, std::string token, std::string pushid, std::string res_key) {
  auto [f, fctx] = NewResourceFlow<getResourceFlow>(node, std::move(token));
  log::C(fctx).Infof("GetResourceByKey begin...");
  f->pushid = std::move(pushid);
  f->resKey = std::move(res_key);
  f->Waterfall(fctx, "GetResourceByKey",
               {ParseTokenStep(f), FLOW_STEP(f, QueryResourceByKey), FLOW_STEP(f, ConfirmResource)});
  std::string err = ResultError(fctx, *f);
  // Both an error and a cleared resource give a null answer.
  if (!err.empty() || !f->res) return {std::nullopt, err};
  return {ToWire(*f->res), ""};
}

void totalSizeFlow::GetTotalSize(const flow::Context& ctx) {
  if (HasError()) return;
  for (const auto& key : keys) {
    if (!Owned(ctx, "GetTotalSize", key)) continue;
    auto [total, err] = biz::GetDirTotalSize(*node, ctx, key);
    // Totals are added even when the call failed, so the answer holds partial sums next to the
    // error.
    totalSize += total.size;
    dirNum += total.dirs;
    fileNum += total.files;
    // An error does not stop the loop; later keys are still summed.
    if (err) MarkError("GetTotalSize", err);
  }
}

std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string> GetResourcesTotalSize(
    const biz::Drive& node, std::string token, std::vector<std::string> keys) {
  auto [f, fctx] = NewResourceFlow<totalSizeFlow>(node, std::move(token));
  log::C(fctx).Infof("GetResourcesTotalSize begin...");
  f->keys = std::move(keys);
  f->Waterfall(fctx, "GetResourcesTotalSize", {ParseTokenStep(f), FLOW_STEP(f, GetTotalSize)});
  std::string err = ResultError(fctx, *f);
  return {f->totalSize, f->dirNum, f->fileNum, err};
}

}  // namespace velmor::apisvr
