// The node's process frame: runs the start-up order, waits for the exit
// signal and shuts down within a bound.
//
// Each later subsystem plugs in at its step through a Services hook, so the
// order stays in one place: web server, browser, store and overlay, network
// bring-up, drive services, then the ready line. Run builds the node handle
// once the environment is up (NewNode), starts the node's I/O runtime in
// it, and passes it to every hook; the hooks fill it and hand it down to
// the services they start. Shutdown stops the runtime after the last hook.
//
// Thread-safety: Run is called once, from main.
#pragma once

#include <chrono>
#include <functional>

#include "biz/drive.h"

namespace velmor::app {

// A start-up or shutdown step of the node.
using Hook = std::function<void(const biz::DrivePtr& node)>;

// One hook per start-up seam. An empty hook is skipped.
struct Services {
  Hook start_web_server;  // registers routes and serves in the background
  Hook start_store;       // store, peer id, overlay node (fills the handle)
  Hook start_network;     // network bring-up flow
  Hook start_drive;       // account services
  Hook close_store;       // first step of shutdown
  Hook close_web_server;  // last step of shutdown
};

// The shutdown task must end within this time, else "app exit timeout".
inline constexpr std::chrono::seconds kShutdownBound{5};

// Runs the node; answers the process exit code.
int Run(int argc, char** argv, const Services& services);

// The node handle of this process: the root context, the settings and the
// readiness registry of the environment (env::Ctx, env::Config, env::Life)
// and a new upload manager over the upload folders. The store's parts are
// filled by the start_store hook. Call after env::Init.
biz::DrivePtr NewNode();

// The node's own services, wired from every module.
Services NodeServices();

}  // namespace velmor::app
