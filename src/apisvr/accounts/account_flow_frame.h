// The frame every account flow runs in (internal to the account flows).
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "biz/accounts.h"
#include "flow/flow.h"
#include "log/log.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// The base of the account flows: the engine's flow plus the node.
struct accountFlow : flow::Flow {
  biz::DrivePtr node;
};

// Logs `begin_line` (when not empty) and makes flow F on the node's root
// context with a fresh log id and the caller's client address (when not
// empty, see biz::WithClientAddress); answers it with the context its steps
// run with.
template <typename F>
std::pair<std::shared_ptr<F>, base::Context> NewAccountFlow(const biz::DrivePtr& node,
                                                            std::string_view begin_line,
                                                            const std::string& client = {}) {
  base::Context ctx = log::NewContext(node->ctx);
  if (!client.empty()) ctx = biz::WithClientAddress(ctx, client);
  if (!begin_line.empty()) log::C(ctx).Infof("{}", begin_line);
  auto [f, fctx] = flow::New<F>(ctx);
  f->node = node;
  return {f, fctx};
}

}  // namespace velmor::apisvr
