// A plain TCP simultaneous open between two hosts of the NAT lab, without
// any of the node's code: it shows what the lab's routers let through.
//
// Each attempt binds an ephemeral port with address and port reuse (a
// listener holds it, as the hole punching does), learns that port's public
// mapping from an echo server on the public segment, writes it to a file
// in a folder both processes share, waits for the other side's file and
// dials the address in it from the same port.
#pragma once

#include <string>

namespace velmor::p2p::lab {

// Answers every TCP connection on `port` with "<ip>:<port>\n" of its
// source, until the process ends.
int RunEcho(int port);

struct RawPunchOptions {
  std::string name;      // this side's name (its file names)
  std::string peer;      // the other side's name
  std::string echoAddr;  // "ip:port" of RunEcho
  std::string dir;       // the folder both sides write their mappings to
  int attempts = 10;
  int dialTimeoutMs = 3000;
};

// Runs the attempts, printing "PUNCH ok ms=<n>" or "PUNCH fail
// error=<text> ms=<n>" for each; ms counts from the start of the dial.
// Exit code 0 when every attempt connected and carried a line each way.
int RunRawPunch(const RawPunchOptions& options);

}  // namespace velmor::p2p::lab
