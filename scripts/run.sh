#!/usr/bin/env bash
# Installs what is missing, builds velmor and runs the node on the bundled
# single-machine configuration (loopback only, no LAN discovery).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=OFF
cmake --build build --target velmor
# The application folder: program, configuration, release tip and web UI.
mkdir -p build/node/conf build/node/env/version
cp -n conf/app.conf build/node/conf/app.conf 2>/dev/null || true
cp src/env/version/v1.0.0.toml build/node/env/version/
rm -rf build/node/web && cp -r web build/node/web
cp build/src/app/velmor build/node/velmor
cd build/node && exec ./velmor -appconf conf/app.conf "$@"
