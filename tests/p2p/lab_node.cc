// One process of the NAT lab; it must only run inside the lab's network
// namespaces (tests/p2p/nat_lab.sh). Modes:
//
//   --echo <port>
//       answers each TCP connection with its source "ip:port" (the raw check)
//   --raw-punch --name <n> --peer <n> --echo-addr <ip:port> --dir <folder> [--attempts N]
//       plain TCP simultaneous opens, without the node's code (raw_punch.h)
//   anything else: a tracker and/or an overlay node (lab_p2p.h)
#include <cstdio>
#include <string>

#include "lab_flags.h"
#include "lab_p2p.h"
#include "raw_punch.h"

namespace lab = velmor::p2p::lab;

int main(int argc, char** argv) {
  lab::Flags flags(argc, argv);
  if (!flags.Stray().empty()) {
    std::fprintf(stderr, "unexpected argument %s\n", flags.Stray().front().c_str());
    return 2;
  }
  if (flags.Has("echo")) return lab::RunEcho(flags.GetInt("echo", 0));
  if (flags.Has("raw-punch")) {
    lab::RawPunchOptions options;
    options.name = flags.Get("name");
    options.peer = flags.Get("peer");
    options.echoAddr = flags.Get("echo-addr");
    options.dir = flags.Get("dir");
    options.attempts = flags.GetInt("attempts", options.attempts);
    options.dialTimeoutMs = flags.GetInt("dial-timeout-ms", options.dialTimeoutMs);
    if (options.name.empty() || options.peer.empty() || options.dir.empty()) {
      std::fprintf(stderr, "--raw-punch needs --name, --peer, --echo-addr and --dir\n");
      return 2;
    }
    return lab::RunRawPunch(options);
  }
  if (flags.Has("id") || flags.Has("tracker-ports")) return lab::RunNode(flags);
  std::fprintf(stderr, "usage: see the comment at the top of lab_node.cc\n");
  return 2;
}
