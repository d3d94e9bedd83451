// RPCMethods: the methods the browser UI calls over the RPC endpoint.
//
// RegisterRPCMethods registers every method of the surface under its own
// name: the ones here, the account methods (account_methods.h) and the
// resource methods (resource_methods.h). Each method's last result is an error text, empty on
// success. The methods reach the node's parts (settings, store, ...) through
// the node handle given at construction, never through process-wide holders.
//
// Thread-safety: methods may run concurrently from any task.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "hprose/service.h"
#include "biz/drive.h"

namespace velmor::apisvr {

class RPCMethods {
 public:
  // Methods of `node`; its settings must be set (node->config).
  explicit RPCMethods(biz::DrivePtr node);

  // Whether this node is the official peer, and an empty error text.
  std::tuple<bool, std::string> IsOfficialPeer() const;

  // The node whose methods these are.
  const biz::DrivePtr& Node() const { return node_; }

 private:
  biz::DrivePtr node_;
};

// Registers every method of `methods` on `service` under its own name.
void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods);

}  // namespace velmor::apisvr
