#include "apisvr/rpc_methods.h"

namespace velmor::apisvr {

RPCMethods::RPCMethods(node::NodePtr node) : node_(std::move(node)) {}

std::tuple<bool, std::string> RPCMethods::IsOfficialPeer() const {
  return {node_->config->IsOfficialPeer, ""};
}

void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods) {
  service.AddFunction("IsOfficialPeer", [methods] { return methods->IsOfficialPeer(); });
}

}  // namespace velmor::apisvr
