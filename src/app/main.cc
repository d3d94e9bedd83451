// velmor node entry point: starts logging, reports that it runs, and ends
// cleanly on an interrupt or terminate signal.
#include <signal.h>

#include <cstdio>

#include "log/log.h"

int main() {
  using namespace velmor;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  log::SetOutput({log::Console});
  log::Infof("velmor node started");
  int sig = 0;
  sigwait(&set, &sig);
  log::Infof("env receive exit signal.");
  return 0;
}
