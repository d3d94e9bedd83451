/*
 * Converts resources into their RPC wire form through the schema-driven ToWireForm helpers.
 */
#include "apisvr/resources/resource_wire.h"

namespace velmor::apisvr {

ResourceWire ToWire(const db::Resource& res) {
  return ToWireForm<ResourceWire>(res);
}

std::vector<ResourceWire> ToWire(const std::vector<db::Resource>& list) {
  return ToWireForms<ResourceWire>(list);
}

}  // namespace velmor::apisvr
