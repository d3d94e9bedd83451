// The resource methods of the RPC surface.
//
// Thread-safety: methods may run concurrently from any task.
#pragma once

#include "apisvr/hprose/service.h"
#include "node/node.h"

namespace velmor::apisvr {

// Registers every resource method of `node` on `service` under its own name.
void RegisterResourceMethods(hprose::Service& service, const node::NodePtr& node);

}  // namespace velmor::apisvr
