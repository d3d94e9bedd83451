#include "apisvr/rpc_methods.h"

#include "env/env.h"

namespace velmor::apisvr {

std::tuple<bool, std::string> RPCMethods::IsOfficialPeer() const {
  return {env::Config.IsOfficialPeer, ""};
}

void RegisterRPCMethods(hprose::Service& service, std::shared_ptr<RPCMethods> methods) {
  service.AddFunction("IsOfficialPeer", [methods] { return methods->IsOfficialPeer(); });
}

}  // namespace velmor::apisvr
