/*
 * Points a browser and a liveness probe at the local web server, whose scheme and port LocalURL
 * takes from the current AppConf. IsAlreadyRunning asks /api/life through libcurl and, on status
 * 200, calls OpenBrowser. OpenBrowser takes its command from the override set by
 * SetBrowserCommand, or else from BrowserCommand for kPlatform, and hands it to Spawn. The
 * override is the only shared state; it is read and written under command_mu, and Spawn runs after
 * the lock is released.
 */
#include "env/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/go.h"
#include "env/app_config.h"
#include "env/config.h"
#include "env/curl_util.h"
#include "env/env.h"
#include "log/log.h"

extern char** environ;

namespace velmor::env {

#if defined(__linux__)
const std::string_view kPlatform = "linux";
#elif defined(__APPLE__)
const std::string_view kPlatform = "darwin";
#elif defined(_WIN32)
const std::string_view kPlatform = "windows";
#else
const std::string_view kPlatform = "unknown";
#endif

#if defined(__x86_64__)
const std::string_view kArch = "amd64";
#elif defined(__aarch64__)
const std::string_view kArch = "arm64";
#elif defined(__i386__)
const std::string_view kArch = "386";
#else
const std::string_view kArch = "unknown";
#endif

namespace {

std::mutex command_mu;
// Empty means no override.
std::vector<std::string> command_override;  // guarded by command_mu

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Starts `argv` without waiting for it; a background task reaps it so that
// no zombie is left. The child starts with no signal blocked, whatever this
// process blocks for its own signal handling.
std::string Spawn(const std::vector<std::string>& argv) {
  // posix_spawnp takes non-const char pointers; the strings are not written, and they point into
  // `argv`, which outlives the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno,
  // so rc goes straight to strerror.
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fmt::format("start {}: {}", argv[0], std::strerror(rc));
  base::Go([pid] {
    int status = 0;
    // Retries only after an interruption by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

// Reports every byte as taken, so curl drops the response body; libcurl's default write callback
// would copy it to standard output, into the printed messages.
size_t Discard(char*, size_t size, size_t nitems, void*) {
  return size * nitems;
}

}  // namespace

std::string LocalURL(std::string_view path) {
  config c = BuildConfig(*AppConf());
  return fmt::format("{}://localhost:{}{}", c.EnableHTTPS ? "https" : "http", c.HTTPPort, path);
}

std::vector<std::string> BrowserCommand(std::string_view os, const std::string& url) {
  if (os == "windows") return {"cmd", "/c", "start", url};
  if (os == "darwin") return {"open", url};
  if (os == "linux") return {"xdg-open", url};
  return {};
}

void SetBrowserCommand(std::vector<std::string> command) {
  std::lock_guard lock(command_mu);
  command_override = std::move(command);
}

void OpenBrowser() {
  std::string url = LocalURL("/loading");
  std::vector<std::string> argv;
  {
    std::lock_guard lock(command_mu);
    // Copied so that the launch runs without holding command_mu.
    argv = command_override;
  }
  if (argv.empty()) {
    argv = BrowserCommand(kPlatform, url);
  } else {
    // An override lacks the URL, so it becomes the last word.
    argv.push_back(url);
  }
  // Still empty only when there is no override and kPlatform has no known command.
  if (argv.empty()) {
    log::C(Ctx)
        .WithField("os", std::string(kPlatform))
        .Warnf("can't open browser on this operating system");
    return;
  }
  if (std::string err = Spawn(argv); !err.empty()) {
    Print(fmt::format("velmor try to open browser failed: {}\n", err));
  }
}

bool IsAlreadyRunning() {
  std::string url = LocalURL("/api/life");
  Print(fmt::format("url of check velmor is running or not: {}\n", url));
  EnsureCurlGlobalInit();
  CurlEasy curl;
  if (!curl) {
    Print("check velmor is running failed: curl_easy_init failed\n");
    return false;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, since this may run on any thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The local server is asked directly, never through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Covers connect, send and receive together, so a server that accepts but never answers costs at
  // most half a second.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 500L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    Print(fmt::format("check velmor is running failed: {}\n", CurlErrorText(rc, errbuf)));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Any other status answers false without opening the browser.
  if (status != 200) return false;
  OpenBrowser();
  return true;
}

}  // namespace velmor::env
