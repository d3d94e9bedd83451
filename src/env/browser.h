// The single-instance check and the browser launch, both aimed at the
// local web server (port HTTPPort, scheme https when EnableHTTPS is on, of
// the current configuration AppConf()).
//
// Thread-safety: all functions may be called from any thread;
// SetBrowserCommand is meant for start-up and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::env {

// The operating system and processor architecture of this build, in the
// names release packages use ("linux"; "amd64", "arm64").
extern const std::string_view kPlatform;
extern const std::string_view kArch;

// "http://localhost:<HTTPPort><path>" (https with EnableHTTPS).
std::string LocalURL(std::string_view path);

// The launch command for `os` ("windows", "darwin", "linux") with `url` as
// its last word; empty for any other system.
std::vector<std::string> BrowserCommand(std::string_view os, const std::string& url);

// Replaces the launch command (the URL is appended as the last word); an
// empty `command` restores the system's own. For tests.
void SetBrowserCommand(std::vector<std::string> command);

// Opens the default browser at LocalURL("/loading") without waiting for it.
// A launch failure prints "velmor try to open browser failed: <error>\n" to
// standard output; a system without a known command logs a warning.
void OpenBrowser();

// Asks LocalURL("/api/life") whether another instance already serves,
// printing "url of check velmor is running or not: <url>\n" first; the
// whole request may take 0.5 s. A transport failure prints "check velmor is
// running failed: <error>\n" and answers false. Status 200 opens the
// browser and answers true: this process should end with exit code 0. Any
// other status answers false.
bool IsAlreadyRunning();

}  // namespace velmor::env
