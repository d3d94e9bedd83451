// Which network the node belongs to, from its NetworkKey setting.
//
// Thread-safety: called from the start-up task (and the command line) only.
#pragma once

#include <string>

#include "base/context.h"
#include "env/config.h"
#include "member/credentials.h"

namespace velmor::app {

// Checks the NetworkKey setting before anything starts; a malformed key
// ends the process with "bad NetworkKey setting".
void CheckNetworkKeySetting(const base::Context& ctx, const env::config& c);

// The node's credentials for `peer_id` (null on the open network, after a
// warning of what that exposes). A key or node key that cannot be loaded
// or made ends the process ("join network failed").
member::CredentialsPtr JoinNetwork(const base::Context& ctx, const env::config& c,
                                   const std::string& app_dir, const std::string& peer_id);

// -print-network-key: prints the key of the node configured by `appconf`
// (made and kept now when the node has none yet) and answers the exit code.
int PrintNetworkKey(const std::string& appconf, const std::string& app_dir);

}  // namespace velmor::app
