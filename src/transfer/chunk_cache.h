// ChunkCaches: the files opened and the chunks read to answer other nodes'
// chunk requests, so that several requesters of one file do not reread
// the disk.
#pragma once

#include "base/node_clock.h"

namespace velmor::transfer {

class ChunkCaches {
 public:
  explicit ChunkCaches(base::ClockPtr clock);
  // Closes every cached file and stops the sweeps.
  void Stop();
};

}  // namespace velmor::transfer
