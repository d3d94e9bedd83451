#include "apisvr/account_methods.h"

namespace velmor::apisvr {

void RegisterAccountMethods(hprose::Service&, const node::NodePtr&) {}

}  // namespace velmor::apisvr
