/*
 * Registers the node's RPC surface: its own method, then the account and resource methods, all
 * reaching the node through one shared handle.
 */
#include "biz/drive.h"
#include "apisvr/rpc_methods.h"

#include "apisvr/accounts/account_methods.h"
#include "apisvr/resources/resource_methods.h"

namespace velmor::apisvr {

RPCMethods::RPCMethods(biz::DrivePtr node) : node_(std::move(node)) {}

std::tuple<bool, std::string> RPCMethods::IsOfficialPeer() const {
  // The error text is always empty; only the node's settings are read.
  return {node_->config->IsOfficialPeer, ""};
}

void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods) {
  // The lambda holds a copy of the shared pointer, keeping the methods alive while the service
  // keeps the function.
  service.AddFunction("IsOfficialPeer", [methods] { return methods->IsOfficialPeer(); });
  RegisterAccountMethods(service, methods->Node());
  RegisterResourceMethods(service, methods->Node());
}

}  // namespace velmor::apisvr
