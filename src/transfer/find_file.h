// findFileHub: the search for the node that holds a file, over the topics
// "Transfer_FindFile" (questions) and "Transfer_LocatedFile" (answers).
#pragma once

#include <string>

#include "base/context.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

class findFileHub {
 public:
  explicit findFileHub(Transfer* owner);
  // Subscribes both topics.
  void Setup();
  // Unsubscribes both topics.
  void Close();
  FoundFile FindFile(const base::Context& ctx, const std::string& dstFile);

 private:
  Transfer* owner_;
};

}  // namespace velmor::transfer
