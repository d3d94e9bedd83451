// RPCMethods: the methods the browser UI calls over the RPC endpoint.
//
// Every public method here is registered under its own name by
// RegisterRPCMethods. Each method's last result is an error text, empty on
// success. The methods reach the node's parts (settings, store, ...) through
// the node handle given at construction, never through process-wide holders.
//
// Thread-safety: methods may run concurrently from any task.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "apisvr/hprose/service.h"
#include "node/node.h"

namespace velmor::apisvr {

class RPCMethods {
 public:
  // Methods of `node`; its settings must be set (node->config).
  explicit RPCMethods(node::NodePtr node);

  // Whether this node is the official peer, and an empty error text.
  std::tuple<bool, std::string> IsOfficialPeer() const;

 private:
  node::NodePtr node_;
};

// Registers every method of `methods` on `service` under its own name.
void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods);

}  // namespace velmor::apisvr
