// What every resource flow shares: the node, the token and the user key it
// holds, the "ParseToken" step, the ownership test and the lookups of the
// user's own resources and directories, the name-clash helper
// newUniqueName, and the frame that runs a flow for an RPC method. The
// flows reach the store only through the services in biz.
//
// Ownership: a flow acts only on resources of the token's user
// (biz::OwnerCheck); a resource of another user is refused with
// "resource:K doesn't belong to user:U", marked under the label of the
// step that looked it up.
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "biz/resource_owner.h"
#include "db/resource.h"
#include "flow/flow.h"
#include "log/log.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// The default name of a new directory.
inline constexpr std::string_view kDefaultDirName = "新建文件夹";

// The base of the resource flows.
struct resourceFlowBase : flow::Flow {
  const biz::Drive* node = nullptr;
  std::string signToken;
  std::string userKey;

  // "ParseToken": the token's user key, or the mark "parse token". Runs
  // whatever was marked before.
  void ParseToken(const flow::Context& ctx);

  // True when `key` belongs to the user; otherwise marks `label` with the
  // refusal and answers false.
  bool Owned(const flow::Context& ctx, const std::string& label, std::string_view key);

  // The record of `key`, without its children (the name checks read the
  // child-name index instead), when it belongs to the user (a missing
  // record loads empty); absent after marking `label` with the refusal or
  // the lookup error.
  std::optional<db::Resource> OwnedResource(const flow::Context& ctx, const std::string& label,
                                            const std::string& key);

  // OwnedResource for a directory: a record that is no directory is marked
  // "invalid " + `what` + " dir:K" and answers absent.
  std::optional<db::Resource> OwnedDir(const flow::Context& ctx, const std::string& label,
                                       const std::string& key, std::string_view what);

 private:
  std::unique_ptr<biz::OwnerCheck> owner_;
};

// The "ParseToken" step of flow `f`.
template <typename F>
flow::StepperPtr ParseTokenStep(const std::shared_ptr<F>& f) {
  return flow::Bind(static_cast<resourceFlowBase*>(f.get()), &resourceFlowBase::ParseToken,
                    "ParseToken");
}

// A new flow of type F for `node` with `token`, on a fresh log context of
// the node's root context; answers it with its flow context.
template <typename F>
std::pair<std::shared_ptr<F>, flow::Context> NewResourceFlow(const biz::Drive& node,
                                                             std::string token) {
  auto [f, fctx] = flow::New<F>(log::NewContext(node.ctx));
  f->node = &node;
  f->signToken = std::move(token);
  return {f, fctx};
}

// `base` when no live child of directory `dir_key` has that name, else the
// first base + "(" + i + ")" for i = 2, 3, ... that none has. Failures:
// "too many default new folder!", or the store's when the names cannot be
// read.
std::pair<std::string, base::Error> newUniqueName(const biz::Drive& node, std::string_view base,
                                                  std::string_view dir_key);

// `text` split at every `sep` (empty elements kept; "" gives one element).
std::vector<std::string> SplitText(std::string_view text, char sep);
// `parts` joined with `sep`.
std::string JoinText(const std::vector<std::string>& parts, std::string_view sep);

// The last "/"-separated element of a key path ("a/b/c" -> "c").
std::string LastKeyOf(std::string_view key_path);

// The error text of a flow's answer: "" or its ErrorString; logs the
// marked errors first.
std::string ResultError(const flow::Context& ctx, const flow::Flow& f);

}  // namespace velmor::apisvr
