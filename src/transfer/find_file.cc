#include "transfer/find_file.h"

namespace velmor::transfer {

findFileHub::findFileHub(Transfer* owner) : owner_(owner) {}

void findFileHub::Setup() {}

void findFileHub::Close() {}

FoundFile findFileHub::FindFile(const base::Context&, const std::string&) { return {}; }

}  // namespace velmor::transfer
