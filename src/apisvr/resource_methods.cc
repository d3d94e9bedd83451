/*
 * Defines RegisterResourceMethods, whose body leaves the service unchanged.
 */
#include "apisvr/resource_methods.h"

namespace velmor::apisvr {

void RegisterResourceMethods(hprose::Service&, const node::NodePtr&) {}

}  // namespace velmor::apisvr
