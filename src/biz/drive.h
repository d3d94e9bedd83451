// Drive: one node's handle with the drive services assembled on it.
//
// biz::Drive carries what the modules below the drive provide (context,
// settings, clock, store, overlay). The application builds a Drive instead
// of a bare Node and fills in the services that sit at this level: the
// upload manager, the accounts' limits and keys, and a weak pointer to the
// replication manager. Routes, RPC methods and request flows keep a
// DrivePtr; code below the drive sees only the biz::Drive part.
//
// Ownership and thread-safety as biz::Drive: members are written during
// start-up only and read-only afterwards.
#pragma once

#include <memory>

#include "biz/accounts.h"
#include "biz/upload_manager.h"
#include "conduct/repair/repair_man.h"
#include "node/node.h"

namespace velmor::biz {

struct Drive : node::Node {
  std::shared_ptr<UploadManager> uploads;  // chunked uploads in progress
  // Verification codes, login guessing limits and token settings.
  std::shared_ptr<Accounts> accounts;
  // The replication manager (null until the network bring-up). Weak: the
  // manager holds the node handle, and the application owns the manager.
  std::weak_ptr<repair::repairMan> repair;
};

using DrivePtr = std::shared_ptr<Drive>;

}  // namespace velmor::biz
