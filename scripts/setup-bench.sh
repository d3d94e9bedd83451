#!/usr/bin/env bash
# Extra Debian packages for the benchmarks (bench/web: nginx, wrk;
# bench/transfer_figures.sh: syncthing) and the fuzz targets (fuzz/: clang
# with libFuzzer). Not needed to build or test.
set -euo pipefail
bash "$(dirname "$0")/setup.sh"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends nginx-light wrk syncthing clang libclang-rt-14-dev linux-perf
