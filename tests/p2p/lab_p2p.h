// The node roles of the NAT lab program, on the node's real code: a
// tracker, an overlay seed, and overlay nodes that punch holes to each
// other with p2p::Peer.
#pragma once

#include "lab_flags.h"

namespace velmor::p2p::lab {

// Runs the roles the flags ask for until SIGTERM or SIGINT (or
// --max-seconds, 600 by default):
//   --tracker-ports <udp>,<tcp> [--tracker-listen <ip>]   a tracker
//   --id <peer id> --listen <addr> [--seed <addr>]        an overlay node
//     (without --seed: the seed itself)
//   --trackers <tcp addr,...> [--udp-trackers <addr,...>] the node's peer;
//     it answers every connection handed to it with a line and prints
//     "ACCEPTED from=<peer> remote=<ip:port>" once it read the initiator's
//     line
//   --dial <peer id> [--attempts N]                       N single-attempt
//     DialRetry calls, each printing "PUNCH ok ms=<n> remote=<ip:port>" or
//     "PUNCH fail error=<text> ms=<n>", then "FDS before=<n> after=<n>"
//     and the descriptors that are new
//   --key <64 hex digits>                                 a private network
//   --out <file>                                          where the lines
//     above go (standard output without it)
// Prints "READY" once every role is up.
int RunNode(const Flags& flags);

}  // namespace velmor::p2p::lab
