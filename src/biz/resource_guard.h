// Per-digest guard of the content store.
//
// A content file is shared by every file resource with its digest and is
// deleted when the last live one goes to the trash. Releasing content
// ("count the live references, then delete the file") and adding a
// reference ("put the file in place, then save the resource that refers to
// it") must not interleave, or a file could be deleted just after a new
// resource started to refer to it. Both hold the digest's lock across their
// two steps.
//
// The locks are a fixed table of stripes chosen by a hash of the digest, so
// two digests may share a stripe (they then only wait for each other). The
// table is shared by every node in the process; that costs contention only.
//
// Thread-safety: LockDigest may be called from any thread. A holder must not
// take a second digest lock (two stripes could be taken in opposite orders).
#pragma once

#include <mutex>
#include <string_view>

namespace velmor::biz {

// Waits for and answers the lock of `digest`; it is released when the
// answer is destroyed (or unlocked).
std::unique_lock<std::mutex> LockDigest(std::string_view digest);

// How many callers wait in LockDigest for the lock of `digest` (or of a
// digest sharing its stripe) right now, so a test can see a step held at
// the guard.
int DigestLockWaiters(std::string_view digest);

}  // namespace velmor::biz
