// RPCMethods: the methods the browser UI calls over the RPC endpoint.
//
// Every public method here is registered under its own name by
// RegisterRPCMethods. Each method's last result is an error text, empty on
// success.
//
// Thread-safety: methods may run concurrently from any task.
#pragma once

#include <string>
#include <tuple>

#include "apisvr/hprose/service.h"

namespace velmor::apisvr {

class RPCMethods {
 public:
  // Whether this node is the official peer, and an empty error text.
  std::tuple<bool, std::string> IsOfficialPeer() const;
};

// Registers every method of `methods` on `service` under its own name.
void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods);

}  // namespace velmor::apisvr
