#!/usr/bin/env bash
# Installs every Debian package velmor needs to build, test and run.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost-dev libboost-system-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  librocksdb-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libzip-dev libjwt-dev
  libroaring-dev uuid-dev libmurmurhash-dev libinih-dev
  libspdlog-dev libfmt-dev
  python3 python3-aiosmtpd curl iproute2 iptables tcpdump xdg-utils
  chromium fonts-noto-cjk
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js drives the RPC interoperability tests; keep an existing install.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The NAT lab's routers use iptables inside network namespaces. The default
# backend is nf_tables; a kernel without it needs the legacy one. The check
# runs in a namespace of its own, so the host's rules are not touched.
if [ "$(id -u)" -eq 0 ] && ! unshare -n iptables -t nat -L -n >/dev/null 2>&1 &&
  unshare -n iptables-legacy -t nat -L -n >/dev/null 2>&1; then
  update-alternatives --set iptables /usr/sbin/iptables-legacy
fi

# The end-to-end tests run pinned npm packages on this Node.js: say clearly
# when it is too old for one of them, rather than failing inside a test.
node "$(dirname "$0")/../tests/support/check_node_engines.js" \
  "$(dirname "$0")"/../tests/*/package-lock.json
