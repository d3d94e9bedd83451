/*
 * Registers each resource flow as a named hprose function, so a remote call runs the flow on the
 * given node. Each lambda takes the wire arguments in its own parameter order, moves them into the
 * matching flow function, and answers that function's tuple as the result. Every handler shares
 * the `node` pointer captured when it was registered.
 */
#include "biz/drive.h"
#include "apisvr/resources/resource_methods.h"

#include <cstdint>
#include <string>
#include <vector>

#include "hprose/method.h"
#include "apisvr/resources/resource_change.h"
#include "apisvr/resources/resource_mkdir.h"
#include "apisvr/resources/resource_paste.h"
#include "apisvr/resources/resource_query.h"
#include "apisvr/resources/resource_upload.h"

namespace velmor::apisvr {

using std::int64_t;
using std::string;
using Keys = std::vector<std::string>;

// Each lambda captures `node` by value and dereferences it on every call, so the Drive it points
// to must still exist when a call arrives.
void RegisterResourceMethods(hprose::Service& service, const biz::DrivePtr& node) {
  service.AddFunction("Mkdir", [node](string token, string parent_key, string name) {
    return Mkdir(*node, std::move(token), std::move(parent_key), std::move(name));
  });
  service.AddFunction("MkdirAll", [node](string token, string base_dir_key, string sub_path) {
    return MkdirAll(*node, std::move(token), std::move(base_dir_key), std::move(sub_path));
  });
  // The wire name GetResourceByKey maps to GetResourceByKeyMethod, and the push id is passed
  // through.
  service.AddFunction("GetResourceByKey", [node](string token, string pushid, string res_key) {
    return GetResourceByKeyMethod(*node, std::move(token), std::move(pushid), std::move(res_key));
  });
  service.AddFunction("GetResourcesTotalSize", [node](string token, Keys keys) {
    return GetResourcesTotalSize(*node, std::move(token), std::move(keys));
  });
  // The wire argument order is the lambda's parameter order; reordering parameters changes what
  // remote callers must send.
  service.AddFunction("PasteResources", [node](string token, bool is_copy, string src_dir_key,
                                               string dst_dir_key, Keys res_keys) {
    return PasteResources(*node, std::move(token), is_copy, std::move(src_dir_key),
                          std::move(dst_dir_key), std::move(res_keys));
  });
  service.AddFunction("RenameResource",
                      [node](string token, string parent_key, string res_key, string name) {
                        return RenameResource(*node, std::move(token), std::move(parent_key),
                                              std::move(res_key), std::move(name));
                      });
  service.AddFunction("DeleteResources", [node](string token, string dir_full_key, Keys keys) {
    return DeleteResources(*node, std::move(token), std::move(dir_full_key), std::move(keys));
  });
  // The name, size, last-modified time and chunk size together pick which pending upload is turned
  // into a file.
  service.AddFunction("MakeResourceForUploadFile",
                      [node](string token, string dir_full_key, string name, int64_t size,
                             int64_t last_modified, int64_t chunk_size) {
                        return MakeResourceForUploadFile(*node, std::move(token),
                                                         std::move(dir_full_key), std::move(name),
                                                         size, last_modified, chunk_size);
                      });
  // A cancel takes the same six arguments as a make, so a caller passes the values it used for the
  // upload.
  service.AddFunction("CancelChunkUpload",
                      [node](string token, string dir_full_key, string name, int64_t size,
                             int64_t last_modified, int64_t chunk_size) {
                        return CancelChunkUpload(*node, std::move(token), std::move(dir_full_key),
                                                 std::move(name), size, last_modified, chunk_size);
                      });
}

}  // namespace velmor::apisvr
