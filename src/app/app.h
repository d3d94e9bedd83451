// The node's process frame: runs the start-up order, waits for the exit
// signal and shuts down within a bound.
//
// Each later subsystem plugs in at its step through a Services hook, so the
// order stays in one place: web server, browser, store and overlay, network
// bring-up, drive services, then the ready line.
//
// Thread-safety: Run is called once, from main.
#pragma once

#include <chrono>
#include <functional>

namespace velmor::app {

// One hook per start-up seam. An empty hook is skipped.
struct Services {
  std::function<void()> start_web_server;   // registers routes and serves in the background
  std::function<void()> start_store;        // store, peer id, overlay node
  std::function<void()> start_network;      // network bring-up flow
  std::function<void()> start_drive;        // account services, upload manager
  std::function<void()> close_store;        // first step of shutdown
  std::function<void()> close_web_server;   // last step of shutdown
};

// The shutdown task must end within this time, else "app exit timeout".
inline constexpr std::chrono::seconds kShutdownBound{5};

// Runs the node; answers the process exit code.
int Run(int argc, char** argv, const Services& services);

// The node's own services, wired from every module.
Services NodeServices();

}  // namespace velmor::app
