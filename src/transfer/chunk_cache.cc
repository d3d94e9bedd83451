#include "transfer/chunk_cache.h"

namespace velmor::transfer {

ChunkCaches::ChunkCaches(base::ClockPtr) {}

void ChunkCaches::Stop() {}

}  // namespace velmor::transfer
