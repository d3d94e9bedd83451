// The node roles of the NAT lab program, on the node's real code: a
// tracker, an overlay seed, and overlay nodes that punch holes to each
// other with p2p::Peer.
#pragma once

#include "lab_flags.h"

namespace velmor::p2p::lab {

// Runs the roles the flags ask for until SIGTERM or SIGINT (or
// --max-seconds, 600 by default, or the end of a --fetch):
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
//   --store <folder>                                      the node's file
//     transfer on that store; the peer hands it its connections instead
//   --fetch <sha1>[:<size>:<holder>] [--fetch-seconds N]  copies that file
//     (found through the seed without a holder) over direct connections
//     only, prints "FOUND place=<place> peer=<id> size=<n>" after a search,
//     then "FETCH ok ms=<n> connected_ms=<n> bytes=<n> conns=<n>" or
//     "FETCH fail error=<text>", and ends (exit 0 when the copy is whole)
//   --key <64 hex digits>                                 a private network
//   --out <file>                                          where the lines
//     above go (standard output without it)
// Prints "READY" once every role is up.
int RunNode(const Flags& flags);

}  // namespace velmor::p2p::lab
