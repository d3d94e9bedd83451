// velmor::env: the node's process-wide environment.
//
// Only what is truly process-wide lives here:
//  - the settings record Config (config.h, from the table in settings.h)
//    and the loaded configuration file AppConf (app_config.h);
//  - the root context Ctx, cancelled at shutdown;
//  - the feature readiness registry Life (life.h);
//  - the crash handler CrashHandler, also the flow engine's default;
//  - the exit signals (BlockExitSignals, WaitExit, RequestExit);
//  - the application folder used at start-up (AppDirPath, paths.h);
//  - the running release CurrentVersion.
// What a node uses on the request path (its folders, the mail sender) is
// built from these at start-up and carried by the node handle.
//
// Init builds, in order: the root context (log id "root"), the logging
// outputs (console and the rotating "var/log/app.log") and trace points
// ("conf/log_trace.toml"), the crash handler (also the flow engine's
// default), the configuration, the readiness registry and exit-signal
// queue, a check of the mail settings (EmailSenderFor), the folders under
// "var", and the current version with its release tip. From the crash
// handler on, a failure raised inside Init is handed to the crash handler
// and the remaining steps are skipped; Init itself never throws.
//
// The globals below are written by Init during start-up and read-only
// afterwards (Life has its own lock). Before Init they hold usable empty
// values: the background context, the default configuration, an empty
// registry and no crash handler.
//
// Thread-safety: Init and Clear run on the main task; RequestExit may be
// called from any thread; WaitExit from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "env/app_config.h"
#include "env/browser.h"
#include "env/command_line.h"
#include "env/config.h"
#include "env/crash.h"
#include "env/email.h"
#include "env/life.h"
#include "env/paths.h"
#include "env/random.h"
#include "env/version/version.h"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "v1.0.0"
#endif

namespace velmor::env {

// The running release's version text (a constant of the build).
inline constexpr std::string_view kVersionString = VELMOR_VERSION;

// The root context: log id "root", cancelled by Cancel at shutdown.
extern base::Context Ctx;
extern base::CancelFunc Cancel;
// The node configuration (see config.h).
extern config Config;
// The running release, with its release tip once loaded.
extern version::Version CurrentVersion;
// The feature readiness registry.
extern life Life;
// The process crash handler; null before Init.
extern std::shared_ptr<crashHandler> CrashHandler;

// The environment initialisation with the configuration file at `appconf`
// (relative paths from the working directory). Set the application folder
// first (SetAppDirPath). A missing configuration file keeps the one in force
// (LoadStartupAppConfig); an unreadable or malformed one does too, with a
// warning line.
void Init(const std::string& appconf);

// Cancels Ctx and closes the crash file.
void Clear();

// The mail sender the settings `c` ask for, with its CA bundle; null when
// EmailSenderHost is empty. Errors: those of NewEmailSender. Init builds
// one to report a bad setting at start-up; the application builds the
// node's own from the settings in force.
std::pair<std::shared_ptr<const emailSender>, base::Error> EmailSenderFor(const config& c);

// ---- exit ----

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread. Call it first
// in main, before any other thread starts: threads inherit the mask, and
// only then do these signals reach WaitExit instead of ending the process.
void BlockExitSignals();

// Ignores SIGPIPE for the whole process. A write to a connection the peer
// has reset then fails with EPIPE instead of ending the process; sendfile(2)
// cannot ask for that per call as send(2) can with MSG_NOSIGNAL. Call it
// first in main, before any other thread starts.
void IgnoreBrokenPipes();

// Waits until the exit-signal queue delivers a value: SIGINT (2), SIGTERM
// (15) or SIGQUIT (3) from the operating system, or a value put there by
// RequestExit. (SIGKILL cannot be caught on Linux; it ends the process at
// once.) Logs "env receive exit signal." and answers the signal number.
int WaitExit();

// Puts `sig` on the exit-signal queue (the self-upgrade's stop request puts
// SIGKILL there). Never blocks: while an earlier value still waits to be
// taken, this one is dropped.
void RequestExit(int sig);

}  // namespace velmor::env
