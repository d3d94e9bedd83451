// The flows that read resources: GetResourceByKey (one resource with its
// live children) and GetResourcesTotalSize (sizes and counts below a list
// of resources).
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "biz/drive.h"
#include "apisvr/resources/resource_flow.h"
#include "apisvr/resources/resource_wire.h"

namespace velmor::apisvr {

// GetResourceByKey: "ParseToken", "QueryResourceByKey", "ConfirmResource".
struct getResourceFlow : resourceFlowBase {
  std::string resKey;
  std::string pushid;
  std::optional<db::Resource> res;

  void QueryResourceByKey(const flow::Context& ctx);
  void ConfirmResource(const flow::Context& ctx);
};

// Runs GetResourceByKey: (the resource with its live children, "") or
// (null, error text). A key no node holds waits about 31 s for the peers.
std::tuple<std::optional<ResourceWire>, std::string> GetResourceByKeyMethod(
    const biz::Drive& node, std::string token, std::string pushid, std::string res_key);

// GetResourcesTotalSize: "ParseToken", "GetTotalSize".
struct totalSizeFlow : resourceFlowBase {
  std::vector<std::string> keys;
  std::int64_t dirNum = 0;
  std::int64_t fileNum = 0;
  std::int64_t totalSize = 0;

  void GetTotalSize(const flow::Context& ctx);
};

// Runs GetResourcesTotalSize: (size, directories, files, error text); the
// numbers are returned with an error too.
std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string> GetResourcesTotalSize(
    const biz::Drive& node, std::string token, std::vector<std::string> keys);

}  // namespace velmor::apisvr
