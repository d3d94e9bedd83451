// The account methods of the RPC surface.
//
// Thread-safety: methods may run concurrently from any task.
#pragma once

#include "hprose/service.h"
#include "biz/drive.h"

namespace velmor::apisvr {

// Registers every account method of `node` on `service` under its own name.
void RegisterAccountMethods(hprose::Service& service, const biz::DrivePtr& node);

}  // namespace velmor::apisvr
